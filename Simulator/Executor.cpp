// What every executor shares: the names of where the image runs from, and
// the order of a boot's calls into the module once it is loaded.
#include "Executor.h"

namespace tarvik::sim {

std::string_view to_string(RunsFrom where) {
  switch (where) {
    case RunsFrom::Flash:
      return "flash";
    case RunsFrom::Ram:
      return "ram";
    case RunsFrom::Moved:
      return "moved";
  }
  return "?";
}

std::optional<RunsFrom> parse_runs_from(std::string_view text) {
  for (RunsFrom where : kAllRunsFrom) {
    if (text == to_string(where)) return where;
  }
  return std::nullopt;
}

void dispatch_boot(Board& board, const BootPlan& plan, BootResult& result,
                   const CallEntry& call_entry, const CallNotify& call_notify) {
  const auto entry = call_entry();
  if (!entry) return;
  board.record_entry_return(*entry);
  result.entry_status = *entry;
  for (unsigned n = 0; n < plan.memory_installs; ++n) {
    board.record_memory_installed();
    for (const NotifyRegistration& r : board.memory_installed_callbacks()) {
      const auto status = call_notify(r);
      if (!status) return;
      board.record_callback_return(*status);
      result.callback_statuses.push_back(*status);
    }
  }
}

}  // namespace tarvik::sim
