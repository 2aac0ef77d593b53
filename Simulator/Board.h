// The simulated board: two address spaces, the devices that claim ranges in
// them, the CPU state the module touches, the PEI Foundation model, and the
// one access trace. Executors drive it; tests and the command line read it.
#ifndef TARVIK_SIM_BOARD_H_
#define TARVIK_SIM_BOARD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "Trace.h"
#include "devices/Device.h"
#include "devices/EcState.h"

namespace tarvik::sim {

struct Breach {
  std::uint64_t seq = 0;  // trace entry that caused it
  std::string kind;       // stable short name, e.g. "ec-ibf-overrun"
  std::string detail;
};

// Something the board did that breaks none of its invariants but is worth
// telling: an EC that dropped a half-sent command for a new one.
struct BoardEvent {
  std::uint64_t seq = 0;  // trace entry at which it happened
  std::string kind;       // stable short name, e.g. "ec-command-abandoned"
  std::string detail;
};

// What the PEI Foundation holds after a NotifyPpi call.
struct NotifyRegistration {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 16> guid{};
  std::uint64_t notify = 0;      // the callback's address in the executor
  std::uint64_t descriptor = 0;  // the descriptor's address in the executor
};

// Something that stands in for the hardware on some bus cycles: a replay of
// a captured boot answers the module's reads with what a real board
// answered. The board still routes, names and records every cycle, and its
// devices still see it; a read's value is the responder's when it gives one.
class BusResponder {
 public:
  virtual ~BusResponder() = default;
  // Called once the cycle is routed; `device` and `reg` say who took it.
  virtual std::optional<std::uint32_t> on_read(const Access& access) = 0;
  virtual void on_write(const Access& access) = 0;
};

class Board final : public DeviceHost {
 public:
  Board(BoardConfig config, CmosContents cmos);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- bus cycles, as the CPU issues them --------------------------------
  std::uint32_t io_read(std::uint16_t port, unsigned width);
  void io_write(std::uint16_t port, unsigned width, std::uint32_t value);
  std::uint32_t mem_read(std::uint32_t address, unsigned width);
  void mem_write(std::uint32_t address, unsigned width, std::uint32_t value);

  // Null for none; the responder must outlive the boot.
  void set_responder(BusResponder* responder) { responder_ = responder; }

  // ---- CPU state ----------------------------------------------------------
  std::uint32_t read_eflags();  // records the pushfd
  void disable_interrupts();
  void enable_interrupts();
  [[nodiscard]] bool interrupt_flag() const { return interrupts_; }
  void set_idtr(std::uint16_t limit, std::uint64_t base);
  // Records the sidt and returns the register.
  std::pair<std::uint16_t, std::uint64_t> read_idtr();

  // ---- the PEI Foundation model -------------------------------------------
  // One descriptor of a list handed to NotifyPpi, as the executor read it.
  struct NotifyDescriptorView {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> guid{};
    std::uint64_t notify = 0;
    std::uint64_t address = 0;
  };
  // Checks and records the list; returns the service's status.
  std::uint32_t pei_notify_ppi(const std::vector<NotifyDescriptorView>& list);
  // Returns the status; writes the mode only on success.
  std::uint32_t pei_get_boot_mode(std::uint32_t& mode);
  // Called when the PEI Foundation installs permanent memory.
  void record_memory_installed();
  void record_callback_return(std::uint32_t status);
  void record_entry_return(std::uint32_t status);
  [[nodiscard]] const std::vector<NotifyRegistration>& registrations() const {
    return registrations_;
  }
  // Registrations for the permanent-memory PPI, in registration order.
  [[nodiscard]] std::vector<NotifyRegistration> memory_installed_callbacks() const;

  // ---- an executor's own findings (runaway code, bad access) -------------
  void report_fault(const std::string& kind, const std::string& detail);

  // ---- reading the board afterwards (no trace) ----------------------------
  [[nodiscard]] const BoardConfig& config() const { return config_; }
  [[nodiscard]] const Trace& trace() const { return trace_; }
  [[nodiscard]] const std::vector<Breach>& breaches() const { return breaches_; }
  [[nodiscard]] const std::vector<BoardEvent>& events() const { return events_; }
  [[nodiscard]] const CmosContents& cmos() const;
  [[nodiscard]] const EcState& ec() const;
  [[nodiscard]] std::uint8_t board_ctl_reg(std::uint8_t device, std::uint8_t reg) const;
  [[nodiscard]] std::uint8_t board_ctl_selected_device() const;
  [[nodiscard]] std::uint32_t pci_config32(unsigned function, unsigned reg) const;
  [[nodiscard]] std::uint32_t pcr32(std::uint32_t address) const;
  [[nodiscard]] std::uint64_t pcr_trailing_reads() const;
  [[nodiscard]] std::uint16_t acpi_base() const;
  [[nodiscard]] std::uint32_t smi_en() const;
  [[nodiscard]] bool power_is_cut() const;
  [[nodiscard]] std::uint64_t next_seq() const override { return trace_.size() + 1; }

  // True when the LPC bridge passes this I/O port on to the LPC bus.
  [[nodiscard]] bool lpc_decodes_io(std::uint16_t port) const;
  [[nodiscard]] bool lpc_decodes_mem(std::uint32_t address) const;

  // For devices: record a breach, or an event, at the current trace entry.
  void breach(const std::string& kind, const std::string& detail) override;
  void event(const std::string& kind, const std::string& detail) override;

 private:
  struct Route {
    Device* device = nullptr;
    std::uint32_t offset = 0;
    const Name* unclaimed = nullptr;  // the trace's device when none takes it ("unclaimed" if null)
  };
  Route route_io(std::uint16_t port);
  Route route_mem(std::uint32_t address);
  Access& record(Space space, Dir dir, unsigned width, std::uint32_t address, std::uint32_t value,
                 const Name& device);
  void record_event(Space space, std::uint32_t value, const Name& device, const Name& what);
  std::uint32_t bus_read(Space space, std::uint32_t address, unsigned width, Route route,
                         std::uint32_t unclaimed_value);
  void bus_write(Space space, std::uint32_t address, unsigned width, std::uint32_t value,
                 Route route);
  void check_allowed(const Access& access);
  [[nodiscard]] bool writes_dropped() const;

  BoardConfig config_;
  Trace trace_;
  std::vector<Breach> breaches_;
  std::vector<BoardEvent> events_;
  std::vector<NotifyRegistration> registrations_;
  bool interrupts_ = true;
  BusResponder* responder_ = nullptr;
  std::uint16_t idt_limit_ = 0;
  std::uint64_t idt_base_ = 0;

  struct Devices;
  std::unique_ptr<Devices> devices_;
};

// Whether a generic I/O decode register's base and mask select a port,
// whatever its enable bit: the port must equal the base in every address bit
// above 1 that the mask (bits 23:18, for address bits 7:2) does not ignore.
bool gen_io_matches(std::uint32_t reg, std::uint16_t port);

// The GUID of EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI in its byte layout.
std::array<std::uint8_t, 16> permanent_memory_ppi_guid();

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_BOARD_H_
