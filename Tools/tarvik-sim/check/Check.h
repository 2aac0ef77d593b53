// tarvik-sim check: holds a captured boot against the module.
//
// The module runs on a replay board. Each of its bus cycles inside the
// capture's view is matched, in order, with the next captured access of the
// module: space, direction, width and address equal, a write's value equal,
// and a read answered with the captured value, so the module takes the path
// the real board sent it down. Cycles outside the view are answered by the
// simulated board. The inputs a bus never shows (the boot mode, failing PEI
// services, the interrupt flag at entry, whether the callback ran, where the
// firmware runs the module) are tried in every combination.
#ifndef TARVIK_CLI_CHECK_H_
#define TARVIK_CLI_CHECK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture/Capture.h"
#include "cli/Commands.h"
#include "inputs/BootSettings.h"
#include "report/HtmlReport.h"
#include "report/Summary.h"
#include "report/SummaryJson.h"
#include "report/SummaryText.h"

namespace tarvik::cli {

// The inputs of a boot that never appear on the bus.
struct NonBusInputs {
  enum class BootMode { S3, Other, Fails };
  BootMode boot_mode = BootMode::Other;
  bool notify_fails = false;
  bool interrupts_on = true;
  bool callback_ran = true;  // false when NotifyPpi failed
  // Whether the module's stores into its own data last decides which
  // lookups it repeats, and nothing on the bus says where it runs.
  sim::RunsFrom runs_from = sim::RunsFrom::Flash;

  // "boot mode S3, NotifyPpi ok, interrupts on, callback ran, runs from flash"
  [[nodiscard]] std::string describe() const;
  void apply(sim::BoardConfig& config, sim::BootPlan& plan) const;
};

// Every combination, with the module run from each of `places`. In the
// order of preference for naming one where several match: a normal boot
// first, then a failed GetBootMode, S3 last; `places` in the order given.
std::vector<NonBusInputs> all_non_bus_inputs(const std::vector<sim::RunsFrom>& places);
std::string_view boot_mode_name(NonBusInputs::BootMode mode);

// One access shown in a divergence: from the capture (line) or from the
// module's trace (seq), annotated like the trace.
struct ShownAccess {
  std::uint64_t line = 0;  // capture line, 0 for the module's side
  std::uint64_t seq = 0;   // module trace entry, 0 for the capture's side
  sim::Access access;
  std::string meaning;
};

struct Divergence {
  std::optional<ShownAccess> captured;  // none: the capture had ended
  std::optional<ShownAccess> module;    // none: the module had finished
  std::vector<ShownAccess> before;      // up to five matched accesses, as captured
  // The last captured read before the divergence: the board's answer that
  // the module's path follows.
  std::optional<ShownAccess> last_read;
  std::string explanation;
};

struct CombinationResult {
  NonBusInputs inputs;
  std::uint64_t matched = 0;
  std::optional<Divergence> divergence;  // none: the capture matches
};

// One setting of the emitted board that no board setting reproduces exactly.
struct Approximation {
  std::string setting;  // "cmos_cells.0xF8", "ec"
  std::string why;
};

// Everything check found; the text and JSON views print from this alone.
struct CheckReport {
  std::string capture;
  CaptureFormat format = CaptureFormat::Jsonl;
  CaptureView view;
  std::uint64_t capture_accesses = 0;  // access lines read (within --from/--to)
  std::uint64_t module_accesses = 0;   // of those, chosen as the module's
  std::uint64_t skipped = 0;           // the rest
  std::vector<CombinationResult> combinations;
  // The places the module was run from; fewer than all when the executor
  // cannot run it elsewhere, or --runs-from named one.
  std::vector<sim::RunsFrom> places;
  // Index into combinations: the first match, else the one that went furthest.
  std::size_t best = 0;
  [[nodiscard]] bool matches() const { return !combinations[best].divergence.has_value(); }

  // The board the replay found (on a match, or for the best combination).
  std::string emitted_board;  // the scenario file's text
  std::vector<Approximation> approximations;
  // Booting the emitted board, against the capture: the first difference.
  std::optional<Divergence> emitted_difference;
  std::vector<std::string> findings;  // sentences on what the board did
  std::optional<Summary> summary;

  // Kept only for the page: the best combination's replay board, whose
  // trace is the module's side, and every captured access within
  // --from/--to, named.
  std::shared_ptr<const sim::Board> replay;
  std::vector<CapturedAccess> captured;
};

struct CheckCommand {
  std::string capture;
  std::optional<CaptureFormat> format;
  std::optional<CaptureView> view;  // overrides the format's
  std::uint64_t from = 0;           // first line, 0: the start
  std::uint64_t to = 0;             // last line, 0: the end
  // The simulated board that answers outside the view.
  sim::BoardConfig board;
  sim::CmosContents cmos;
  BoardSettings settings;  // what the board options said, for --emit-board
  ExecutorChoice executor;
  // Where the module runs; none: every place the executor can run it is tried.
  std::optional<sim::RunsFrom> runs_from;
  std::optional<std::string> emit_board;
  OutputOptions output;  // output.html also keeps what the page shows
};

// Runs the check; the report, or an input error (exit status 2).
struct CheckOutcome {
  std::optional<CheckReport> report;
  InputError error;
  std::vector<InputError> warnings;  // what the reader let pass: a cut-off last line
};
CheckOutcome run_check(const CheckCommand& command, sim::Executor& executor);

// The command as the tool runs it: prints, writes --emit-board, and returns
// the exit status (0 match, 1 divergence, 2 bad input).
int run_check_command(const CheckCommand& command, std::ostream& out, std::ostream& err);

void print_check_text(std::ostream& out, const CheckReport& report, const Style& style);
void print_check_json(std::ostream& out, const CheckReport& report);
// The page: the module's accesses and the capture's on two timelines, the
// verdict, the inputs that match and the board the capture shows.
void print_check_html(std::ostream& out, const CheckReport& report, const BoardSettings& settings);
// What the page shows of the comparison, from the report alone.
CheckView check_view(const CheckReport& report);

// How check chooses the module's accesses from a capture; --help and the
// README say the same.
extern const char* const kCheckSelectionHelp;

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_CHECK_H_
