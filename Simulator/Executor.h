// An executor runs one build of the module on a board: power-on, the entry
// point, then the installation of permanent memory.
#ifndef TARVIK_SIM_EXECUTOR_H_
#define TARVIK_SIM_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"

namespace tarvik::sim {

// Where the module's image runs, as the firmware around it places it.
enum class RunsFrom {
  Flash,  // in place: stores into the image are lost
  Ram,    // a writable copy from the start (a PEI volume copied to RAM before the Foundation runs)
  // In place through the entry point, then, from the first callback on, a
  // writable copy that starts from the flash contents (a Foundation that
  // moves its volumes to permanent memory once memory is installed).
  Moved,
};
inline constexpr RunsFrom kAllRunsFrom[] = {RunsFrom::Flash, RunsFrom::Ram, RunsFrom::Moved};
std::string_view to_string(RunsFrom where);  // "flash", "ram", "moved"
std::optional<RunsFrom> parse_runs_from(std::string_view text);

struct BootPlan {
  // How often the PEI Foundation installs permanent memory (each installation
  // calls every registered callback once).
  unsigned memory_installs = 1;
  // Pass the entry point a services pointer other than the one below the IDT.
  bool entry_services_differ = false;
  // Where the module runs; none: the executor's own way (the image
  // executor's options, the host build's RAM).
  std::optional<RunsFrom> runs_from;
};

struct BootResult {
  std::optional<std::uint32_t> entry_status;
  std::vector<std::uint32_t> callback_statuses;
  // Executor failures: runaway code, a bad memory access, a missing image.
  std::vector<std::string> faults;
  // Image executor, read-only mode: stores that flash discarded.
  struct DiscardedStore {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    unsigned width = 0;
    std::uint32_t eip = 0;
  };
  std::vector<DiscardedStore> discarded_stores;
  // Image executor: guest instructions executed in the image over the boot,
  // and the deepest stack use of any call, in bytes below its return address.
  std::uint64_t instructions = 0;
  std::uint32_t peak_stack = 0;

  [[nodiscard]] bool ok() const { return faults.empty(); }
};

class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  virtual BootResult boot(Board& board, const BootPlan& plan) = 0;
  // Whether a boot can place the module there. Asked for another place, a
  // boot reports an executor fault and runs nothing.
  [[nodiscard]] virtual bool can_run_from(RunsFrom where) const = 0;
};

// The PEI Foundation's part of a boot, the same for every executor so that
// their traces line up: the entry point, then each installation of permanent
// memory calls every registered callback in registration order. A call gives
// the status it returned, or nothing when the executor could not complete it,
// which ends the boot there.
using CallEntry = std::function<std::optional<std::uint32_t>()>;
using CallNotify = std::function<std::optional<std::uint32_t>(const NotifyRegistration&)>;
void dispatch_boot(Board& board, const BootPlan& plan, BootResult& result,
                   const CallEntry& call_entry, const CallNotify& call_notify);

// The host build of the module, linked into this process.
std::unique_ptr<Executor> make_native_executor();

struct ImageOptions {
  std::string path = TARVIK_IMAGE_PATH;    // a PE32 (.efi) or TE (.te) image
  std::uint32_t flash_base = 0xFFF80000u;  // where the image lies in flash
  // Where the module runs when a boot's plan does not say: false, in place
  // from flash (read and execute only; stores into the image are discarded
  // and recorded); true, as if shadowed in RAM.
  bool writable = false;
  std::uint64_t instruction_budget = 5'000'000;  // per call into the image
};

// The shipped IA32 image on an emulated 32-bit CPU.
std::unique_ptr<Executor> make_image_executor(const ImageOptions& options = {});

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_EXECUTOR_H_
