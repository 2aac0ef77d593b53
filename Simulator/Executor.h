// An executor runs one build of the module on a board: power-on, the entry
// point, then the installation of permanent memory.
#ifndef TARVIK_SIM_EXECUTOR_H_
#define TARVIK_SIM_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"

namespace tarvik::sim {

struct BootPlan {
  // How often the PEI Foundation installs permanent memory (each installation
  // calls every registered callback once).
  unsigned memory_installs = 1;
  // Pass the entry point a services pointer other than the one below the IDT.
  bool entry_services_differ = false;
};

struct BootResult {
  std::optional<std::uint32_t> entry_status;
  std::vector<std::uint32_t> callback_statuses;
  // Executor failures: runaway code, a bad memory access, a missing image.
  std::vector<std::string> faults;

  [[nodiscard]] bool ok() const { return faults.empty(); }
};

class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  virtual BootResult boot(Board& board, const BootPlan& plan) = 0;
};

// The host build of the module, linked into this process.
std::unique_ptr<Executor> make_native_executor();

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_EXECUTOR_H_
