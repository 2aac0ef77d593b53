// One self-contained HTML page for one or more boots: the timeline of the
// accesses, the CMOS settings region, the LPC decode map, the EC and board
// controller, statuses and breaches. The page is drawn in the browser by an
// inline script from a JSON document that is built here from the same trace
// annotation and summary that the JSON output prints.
#ifndef TARVIK_REPORT_HTML_REPORT_H_
#define TARVIK_REPORT_HTML_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Board.h"
#include "inputs/BootSettings.h"
#include "meaning/Annotate.h"
#include "models/CheckReport.h"
#include "models/Summary.h"
#include "report/SummaryJson.h"

namespace tarvik::report {

// A stretch of the boot, by sequence numbers, both ends included.
struct Phase {
  std::string name;  // "board setup", "CMOS defaults", "registration", "callback 1"
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
std::vector<Phase> boot_phases(const sim::Trace& trace);

// The rows of a capture the page draws one by one. Past them, all but the
// divergence's row fold into bands that count what they hold, so that no
// capture makes the page larger than this and two bands.
inline constexpr std::size_t kMostCaptureRows = 20000;

// What a `tarvik-sim check` comparison adds to a boot: the captured accesses
// beside the module's, those of other code that the comparison skipped, and
// the first place where the two part.
struct CheckView {
  std::string capture_name;
  // What numbers the capture's accesses: "line", or "cycle" for a recording.
  std::string place = "line";
  std::vector<models::CapturedAccess> capture;
  std::optional<std::uint64_t> divergence_seq;      // the module's access
  std::optional<std::uint64_t> divergence_capture;  // the capture's access
  std::string explanation;
  // The verdict in one sentence ("capture matches: ..."), empty for none.
  std::string headline;
  bool matches = false;
  // "Inputs the bus does not show (6 of 18 combinations match):" and one
  // line per input.
  std::string inputs_heading;
  std::vector<std::string> inputs;
  std::vector<std::string> notes;  // findings, approximate settings
  // Which part of the capture the board sections below describe.
  std::string board_scope;
  meaning::Sources sources;  // where the names came from
  // A recording's wires at the divergence, as inline SVG ("" for none).
  std::string wave_svg;
};

class HtmlReport {
 public:
  explicit HtmlReport(std::string title) : title_(std::move(title)) {}

  // Adds a boot as it stands after the executor returned; `sources` says
  // where the names of its trace came from (a check's replay).
  void add_boot(const sim::Board& board, const models::Summary& summary,
                const inputs::BoardSettings& settings, meaning::TraceDetail detail,
                const meaning::Sources& sources = {});
  // Expectations checked after the last added boot.
  void add_expectations(const Json& checks, bool ok);
  // A capture compared with the last added boot.
  void add_check(const CheckView& check);
  // The scenario's verdict, shown at the top.
  void set_result(const Json& result) { result_ = result; }
  void add_note(const std::string& note) { notes_.push_back(note); }

  // The document the page's script draws from.
  [[nodiscard]] Json data() const;
  void write(std::ostream& out) const;

 private:
  std::string title_;
  std::vector<Json> boots_;
  std::vector<std::string> notes_;
  std::optional<Json> result_;
};

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_HTML_REPORT_H_
