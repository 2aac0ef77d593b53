// A check's verdict as text: the headline, the matching inputs or the
// divergence with the accesses before it, findings, and the board's summary.
#include <algorithm>
#include <cstdio>

#include "report/CheckOutput.h"
#include "report/CheckTiming.h"
#include "report/CheckVerdict.h"
#include "report/SummaryText.h"

namespace tarvik::report {

using sim::Access;
using sim::Dir;
using sim::Space;

namespace {

std::string access_text(const Access& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%-3s %s%-2u %s", std::string(to_string(a.space)).c_str(),
                a.dir == Dir::Read ? "R" : "W", a.width,
                sim::hex(a.address, a.space == Space::Io ? 4 : 8).c_str());
  return text;
}

void print_row(std::ostream& out, const std::string& who, const models::ShownAccess& s) {
  // The column is 18 wide; a longer name (a six-digit sequence number)
  // keeps a space before the access.
  std::string head = "  " + who;
  head.resize(std::max<std::size_t>(head.size() + 1, 18), ' ');
  out << head << access_text(s.access) << "  " << s.meaning << '\n';
}

void print_divergence(std::ostream& out, const models::Divergence& d,
                      capture::CaptureFormat format) {
  for (const models::ShownAccess& s : d.before)
    print_row(out, capture::capture_place(format, s.line), s);
  if (d.captured) {
    print_row(out, "> " + capture::capture_place(format, d.captured->line), *d.captured);
  } else {
    out << "  > capture ended\n";
  }
  if (d.module) {
    print_row(out, "  module #" + std::to_string(d.module->seq), *d.module);
  } else {
    out << "    module         finished\n";
  }
  out << d.explanation << '\n';
}

}  // namespace

void print_check_text(std::ostream& out, const models::CheckReport& r, const models::Style& style) {
  const models::CombinationResult& best = r.combinations[r.best];
  out << "Capture " << r.capture << " (" << to_string(r.format) << ", view " << r.view.describe()
      << ")\n";
  out << headline(r) << '\n';
  if (!r.compared()) {
    // Every combination matches an empty comparison: nothing below would
    // come from the capture.
    out << nothing_compared_hint() << ".\n";
    return;
  }
  if (r.matches()) {
    out << inputs_heading(r) << '\n';
    for (const auto& line : input_lines(r)) out << "  " << line << '\n';
  } else {
    print_divergence(out, *best.divergence, r.format);
    if (const std::string when = divergence_time_sentence(r); !when.empty()) out << when << ".\n";
    if (const std::string note = untried_places(r); !note.empty()) out << note << '\n';
  }
  if (const std::string late = late_start_sentence(r); !late.empty()) out << late << ".\n";
  if (const std::string searched = searched_sentence(r); !searched.empty())
    out << searched << ".\n";
  for (const auto& line : timing_lines(r)) out << line << '\n';
  for (const auto& f : r.findings) out << "Found: " << f << '\n';
  for (const auto& a : r.approximations)
    out << "Approximate board setting " << a.setting << ": " << a.why << '\n';
  if (r.emitted_difference && r.matches()) {
    out << "The board these reads describe does not reproduce the capture on its own:\n";
    print_divergence(out, *r.emitted_difference, r.format);
  }
  if (r.summary) {
    if (const std::string sections = sections_sentence(r); !sections.empty())
      out << sections << ".\n";
    out << '\n';
    print_summary_text(out, *r.summary, style);
  }
}

}  // namespace tarvik::report
