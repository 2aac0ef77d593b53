// What tarvik-sim check found, as plain data: the inputs it tried, where the
// module and the capture parted, the board the reads showed. The text, JSON
// and HTML outputs print from this alone, so it holds no logic beyond
// naming the inputs, and knows nothing of how they look.
#ifndef TARVIK_MODELS_CHECK_REPORT_H_
#define TARVIK_MODELS_CHECK_REPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"
#include "Executor.h"
#include "capture/Capture.h"
#include "capture/RecordingCapture.h"
#include "models/Summary.h"

namespace tarvik::models {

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
  // What the PCH keeps from a view that does not reach it (an analyzer on
  // the LPC bus): set only where it was searched, not given by an option.
  std::optional<bool> pm_s3;       // the PM registers say S3
  std::optional<bool> cmos_valid;  // CMOS holds the signature and the defaults
  std::optional<bool> request;     // the CMOS request bit

  // "boot mode S3, NotifyPpi ok, interrupts on, callback ran, runs from
  // flash", and the searched PCH inputs after it.
  [[nodiscard]] std::string describe() const;
};

inline std::string_view boot_mode_name(NonBusInputs::BootMode mode) {
  switch (mode) {
    case NonBusInputs::BootMode::S3:
      return "S3";
    case NonBusInputs::BootMode::Other:
      return "not S3";
    case NonBusInputs::BootMode::Fails:
      return "GetBootMode fails";
  }
  return "?";
}

inline std::string NonBusInputs::describe() const {
  return "boot mode " + std::string(boot_mode_name(boot_mode)) + ", NotifyPpi " +
         (notify_fails ? "fails" : "ok") + ", interrupts " + (interrupts_on ? "on" : "off") +
         ", callback " + (callback_ran ? "ran" : "not run") + ", runs from " +
         std::string(sim::to_string(runs_from)) +
         (pm_s3 ? std::string(", PM registers ") + (*pm_s3 ? "S3" : "not S3") : "") +
         (cmos_valid ? std::string(", CMOS ") + (*cmos_valid ? "valid" : "blank") : "") +
         (request ? std::string(", request bit ") + (*request ? "1" : "0") : "");
}

// One captured access as the page shows it beside the module's: named by the
// replay board, or skipped as another program's, or a folded run of those.
struct CapturedAccess {
  std::uint64_t index = 0;  // position in the capture, from 1
  sim::Access access;       // device and reg as the replay board named them
  std::string meaning;
  bool skipped = false;      // another program's access, left out of the comparison
  std::uint64_t folded = 0;  // a run of this many skipped accesses, index to last_index
  std::uint64_t last_index = 0;
};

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
  capture::CaptureFormat format = capture::CaptureFormat::Jsonl;
  capture::CaptureView view;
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
  // A match says something only when at least one of the module's accesses
  // was held against the capture.
  [[nodiscard]] bool compared() const { return module_accesses != 0; }

  // The board the replay found (on a match, or for the best combination).
  std::string emitted_board;  // the scenario file's text
  std::vector<Approximation> approximations;
  // Booting the emitted board, against the capture: the first difference.
  std::optional<Divergence> emitted_difference;
  std::vector<std::string> findings;  // sentences on what the board did
  std::optional<models::Summary> summary;

  // Where the capture has time (an analyzer's recording, JSON Lines with
  // t_ns): the module's first and last matched cycle, and each of its waits
  // for the EC, in picoseconds.
  struct EcWait {
    std::uint64_t line = 0;  // the first status read
    std::uint64_t start_ps = 0;
    std::uint64_t end_ps = 0;
    std::uint64_t reads = 0;
    bool ready = false;  // the EC took the byte; false: the module gave up
  };
  struct Timing {
    std::uint64_t first_ps = 0;
    std::uint64_t last_ps = 0;
    std::vector<EcWait> ec_waits;
  };
  std::optional<Timing> timing;
  // The diverging captured cycle's time.
  std::optional<std::uint64_t> divergence_ps;
  // A recording's wires at the divergence: the diverging cycle and the
  // module's cycles just before it, as the decoder sampled them.
  std::vector<capture::CycleWires> divergence_wires;
  // A capture that begins after the module did: the module's first access
  // found in it (its place in the module's trace), the capture's first line.
  struct LateStart {
    std::uint64_t module_seq = 0;
    std::uint64_t line = 0;
    ShownAccess access;
  };
  std::optional<LateStart> late_start;
  // Which of the board's sections the view showed, and which only the
  // simulated board answered ("the EC at 0x25C/0x25D", ...).
  std::vector<std::string> sections_captured;
  std::vector<std::string> sections_simulated;
  // The PCH inputs searched because the view does not show them ("the PM
  // registers' S3 state", ...).
  std::vector<std::string> searched;

  // Kept only for the page: the best combination's replay board, whose
  // trace is the module's side, and every captured access within
  // --from/--to, named.
  std::shared_ptr<const sim::Board> replay;
  std::vector<models::CapturedAccess> captured;
  meaning::Sources sources;  // where the replay's names came from
};

}  // namespace tarvik::models

#endif  // TARVIK_MODELS_CHECK_REPORT_H_
