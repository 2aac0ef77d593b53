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
#ifndef TARVIK_CHECK_CHECK_H_
#define TARVIK_CHECK_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Executor.h"
#include "capture/Capture.h"
#include "inputs/BootSettings.h"
#include "lpc/Recording.h"
#include "models/CheckReport.h"
#include "models/OutputOptions.h"

namespace tarvik::check {

// Every combination, with the module run from each of `places`. In the
// order of preference for naming one where several match: a normal boot
// first, then a failed GetBootMode, S3 last; `places` in the order given.
std::vector<models::NonBusInputs> all_non_bus_inputs(const std::vector<sim::RunsFrom>& places);

struct CheckCommand {
  std::string capture;
  std::optional<capture::CaptureFormat> format;
  std::optional<capture::CaptureView> view;  // overrides the format's
  std::uint64_t from = 0;                    // first line, 0: the start
  std::uint64_t to = 0;                      // last line, 0: the end
  // How to read a logic analyzer's recording: its channels, and a raw
  // recording's sample rate and unit size.
  lpc::RecordingOptions recording;
  // The simulated board that answers outside the view.
  sim::BoardConfig board;
  sim::CmosContents cmos;
  // What the options pin of the PCH's state that a view may not reach: the
  // PM registers' S3 state (--s3, --no-s3), the request bit (--request,
  // --no-request), the CMOS contents (--cmos). Unpinned, and outside the
  // view, each is searched; `board_s3` is `board` with the PM registers
  // saying S3.
  std::optional<bool> s3;
  std::optional<bool> request;
  bool cmos_given = false;
  sim::BoardConfig board_s3;
  inputs::BoardSettings settings;  // what the board options said, for --emit-board
  inputs::ExecutorChoice executor;
  // Where the module runs; none: every place the executor can run it is tried.
  std::optional<sim::RunsFrom> runs_from;
  std::optional<std::string> emit_board;
  models::OutputOptions output;  // output.html also keeps what the page shows
};

// Runs the check; the report, or an input error (exit status 2).
struct CheckOutcome {
  std::optional<models::CheckReport> report;
  inputs::InputError error;
  std::vector<inputs::InputError> warnings;  // what the reader let pass: a cut-off last line
};
CheckOutcome run_check(const CheckCommand& command, sim::Executor& executor);

// How check chooses the module's accesses from a capture; --help and the
// README say the same.
extern const char* const kCheckSelectionHelp;

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_CHECK_H_
