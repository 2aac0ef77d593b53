// The board's devices. Each is a register file plus the side effects of its
// writes, in the manner of a device emulator; the board routes cycles to
// them and records every access.
#ifndef TARVIK_SIM_DEVICES_H_
#define TARVIK_SIM_DEVICES_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Board.h"

namespace tarvik::sim {

// The name the PCH's own device gives the register at `address`, in the
// memory-mapped configuration space of bus 0, device 31, or in the private
// configuration space; empty for any other address. For naming an access
// that nothing took on a board without them.
Name pch_memory_register_name(std::uint32_t address);

class Device {
 public:
  explicit Device(const Name& name) : name_(name) {}
  virtual ~Device() = default;
  [[nodiscard]] const Name& name() const { return name_; }
  // `reg` receives the name of the register that took the access.
  virtual std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) = 0;

 private:
  Name name_;
};

// RTC upper CMOS bank at 0x72 (index) / 0x73 (data). The bank ignores index
// bit 7 on the way in, so indices 0x00..0x7F alias 0x80..0xFF.
class RtcUpperBank final : public Device {
 public:
  explicit RtcUpperBank(CmosContents contents);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] const CmosContents& contents() const { return cells_; }

 private:
  [[nodiscard]] std::uint8_t cell() const { return static_cast<std::uint8_t>(index_ | 0x80); }
  CmosContents cells_;
  std::uint8_t index_ = 0;
};

// Port 0xED: writes go nowhere and cost a bus cycle.
class DelayPort final : public Device {
 public:
  DelayPort();
  std::uint32_t read(std::uint32_t, unsigned, Name& reg) override;
  void write(std::uint32_t, unsigned, std::uint32_t, Name& reg) override;
};

// PCI configuration of bus 0, device 31, functions 0 (LPC bridge) and 2
// (power management). Reached through the memory-mapped range and through
// the 0xCF8/0xCFC pair; absent functions read all ones.
class PciConfigSpace final : public Device {
 public:
  explicit PciConfigSpace(const BoardConfig& config);
  // offset: bus/device/function/register as in the memory-mapped range.
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t peek32(unsigned function, unsigned reg) const;

 private:
  struct Function {
    std::array<std::uint8_t, 4096> bytes{};
  };
  Function* find(std::uint32_t offset);
  // The two functions the PCH has here, 0 and 2; the others are absent.
  static int slot(unsigned function) { return function == 0 ? 0 : function == 2 ? 1 : -1; }
  std::array<Function, 2> functions_{};
};

// The 0xCF8 address latch and the 0xCFC..0xCFF data window onto the same
// configuration space.
class PciLegacyPorts final : public Device {
 public:
  explicit PciLegacyPorts(PciConfigSpace& space);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;

 private:
  PciConfigSpace& space_;
  std::uint32_t address_ = 0;
};

// The ACPI power-management block: PM1_STS, PM1_CNT and SMI_EN.
class PmBlock final : public Device {
 public:
  explicit PmBlock(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t smi_en() const { return load(0x30, 32); }

 private:
  [[nodiscard]] std::uint32_t load(std::uint32_t offset, unsigned width) const;
  std::array<std::uint8_t, 0x80> bytes_{};
};

// The private configuration window at 0xFD000000: a 64 KiB register file
// per port id, the DMI lock and mirrors, the GPIO communities, and the
// register at 0xC7/0x3418 that counts its reads.
class PcrWindow final : public Device {
 public:
  explicit PcrWindow(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t peek32(std::uint32_t offset) const;
  [[nodiscard]] std::uint64_t trailing_reads() const { return trailing_reads_; }

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> bytes_;
  std::uint64_t trailing_reads_ = 0;
};

// The embedded controller's command channel on the LPC bus: data at 0x25C,
// command/status at 0x25D.
class EmbeddedController final : public Device {
 public:
  EmbeddedController(Board& board, const EcConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  // The RAM is laid out only when someone looks: most boots write a byte or
  // two of its 64 KiB and nobody reads it.
  [[nodiscard]] const EcState& state() const;
  // Set by the board: interrupt flag and global SMI enable right now.
  void set_guards(bool interrupts_on, bool global_smi_on) {
    interrupts_on_ = interrupts_on;
    global_smi_on_ = global_smi_on;
  }

 private:
  void take_byte(bool is_command, std::uint8_t byte);
  void finish(EcCommand& command);
  void note_ram_write_byte(std::uint8_t byte);
  Board& board_;
  EcConfig config_;
  mutable EcState state_;
  // RAM cells written so far, in order; replayed onto the fill when the RAM
  // is first laid out.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> ram_writes_;
  unsigned busy_ = 0;
  unsigned bytes_taken_ = 0;
  bool interrupts_on_ = false;
  bool global_smi_on_ = false;
};

// The board controller's configuration pair: index 0x25E, data 0x25F.
// Register 0x07 selects the logical device; bit 0 of 0x30 activates it.
class BoardController final : public Device {
 public:
  explicit BoardController(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint8_t reg(std::uint8_t device, std::uint8_t index) const;
  [[nodiscard]] std::uint8_t selected() const { return selected_; }

 private:
  [[nodiscard]] Name name_of(std::uint8_t index) const;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> regs_;
  std::uint8_t index_ = 0;
  std::uint8_t selected_ = 0;
};

// A block of byte registers on the LPC bus; the board routes a cycle here
// only while a generic I/O window passes its port on.
class LpcRegisterDevice final : public Device {
 public:
  explicit LpcRegisterDevice(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  // True when the block has the port (the config may leave it absent).
  [[nodiscard]] bool claims(std::uint16_t port) const;
  [[nodiscard]] std::uint16_t base() const { return base_; }

 private:
  std::uint16_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Whatever answers in the LPC generic memory window: plain memory.
class LpcMemoryWindow final : public Device {
 public:
  LpcMemoryWindow();
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> bytes_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_H_
