// A check as an HTML page: the replay's boot with the capture's accesses
// beside it, the verdict and the notes.
#include "report/BusWave.h"
#include "report/CheckOutput.h"
#include "report/CheckTiming.h"
#include "report/CheckVerdict.h"

namespace tarvik::report {

CheckView check_view(const models::CheckReport& r) {
  CheckView v;
  v.capture_name = r.capture;
  v.place = capture::is_recording(r.format) ? "cycle" : "line";
  ((((v.capture_name += " (") += to_string(r.format)) += ", view ") += r.view.describe()) += ")";
  v.capture = r.captured;
  v.sources = r.sources;
  v.headline = headline(r);
  v.matches = r.matches();
  const models::CombinationResult& best = r.combinations[r.best];
  if (best.divergence) {
    const models::Divergence& d = *best.divergence;
    if (d.module) v.divergence_seq = d.module->seq;
    if (d.captured) v.divergence_capture = d.captured->line;
    v.explanation = d.explanation;
  }
  if (r.matches()) {
    v.inputs_heading = inputs_heading(r);
    v.inputs = input_lines(r);
  } else {
    v.inputs_heading =
        "No combination of the inputs the bus does not show matches; this one "
        "went furthest:";
    v.inputs.push_back(best.inputs.describe());
    if (const std::string note = untried_places(r); !note.empty()) v.notes.push_back(note);
  }
  for (const std::string& note :
       {late_start_sentence(r), divergence_time_sentence(r), searched_sentence(r)}) {
    if (!note.empty()) v.notes.push_back(note + ".");
  }
  for (const std::string& line : timing_lines(r)) v.notes.push_back(line);
  for (const auto& f : r.findings) {
    std::string note = "Found: ";
    v.notes.push_back(note += f);
  }
  for (const auto& a : r.approximations) {
    std::string note = "Approximate board setting ";
    ((note += a.setting) += ": ") += a.why;
    v.notes.push_back(note);
  }
  if (r.emitted_difference && r.matches()) {
    std::string note = "The board these reads describe does not reproduce the capture on its own: ";
    v.notes.push_back(note += r.emitted_difference->explanation);
  }
  // Which parts of the board the simulated board stood in for, by why.
  std::string outside, past;
  if (r.summary) {
    const std::pair<const char*, meaning::Lane> parts[] = {
        {"the LPC windows", meaning::Lane::LpcBridge},
        {"the DMI mirrors", meaning::Lane::DmiPcr},
        {"the PM registers", meaning::Lane::PmBlock},
        {"CMOS", meaning::Lane::Cmos},
        {"the EC", meaning::Lane::Ec},
        {"the board controller", meaning::Lane::BoardCtl},
        {"the GPIO SMI registers", meaning::Lane::Gpio}};
    for (const auto& [name, lane] : parts) {
      std::string& list =
          r.summary->sources.of(lane) == meaning::Sources::From::OutsideView      ? outside
          : r.summary->sources.of(lane) == meaning::Sources::From::PastDivergence ? past
                                                                                  : v.board_scope;
      if (&list != &v.board_scope) (list += list.empty() ? "" : ", ") += name;
    }
    v.board_scope.clear();
  }
  if (r.matches()) {
    v.board_scope = "The board below is a boot on its own of the board the whole capture shows";
  } else if (best.divergence->captured) {
    ((((v.board_scope = "The board below is a boot on its own of the board the capture shows "
                        "before ") +=
       capture::capture_place(r.format, best.divergence->captured->line)) +=
      ", where it parts from the module (") += std::to_string(best.matched)) += " of ";
    (v.board_scope += std::to_string(r.module_accesses)) += " accesses of the module matched)";
  } else {
    v.board_scope =
        "The board below is a boot on its own of the board the whole capture shows; the capture "
        "ends before the module does";
  }
  if (outside.empty() && past.empty()) {
    v.board_scope += ".";
  } else {
    v.board_scope += ". Simulated, not the capture's:";
    if (!outside.empty()) ((v.board_scope += " ") += outside) += ", outside the view";
    if (!outside.empty() && !past.empty()) v.board_scope += ";";
    if (!past.empty()) {
      ((v.board_scope += " ") += past) += ", which the module reached past ";
      v.board_scope += best.divergence && best.divergence->captured
                           ? "line " + std::to_string(best.divergence->captured->line)
                           : std::string("the capture's end");
    }
    v.board_scope += ".";
  }
  v.wave_svg = bus_wave_svg(r.divergence_wires);
  return v;
}

void print_check_html(std::ostream& out, const models::CheckReport& r,
                      const inputs::BoardSettings& settings) {
  std::string title = "tarvik-sim check ";
  HtmlReport page(title += r.capture);
  if (r.replay && r.summary && r.compared()) {
    // The module's side is the replay's trace; the board below it is the one
    // the capture shows, as the text view prints it.
    page.add_boot(*r.replay, *r.summary, settings, meaning::TraceDetail::Full, r.sources);
    page.add_check(check_view(r));
  } else {
    page.add_note(headline(r));
    if (!r.compared()) page.add_note(nothing_compared_hint() + ".");
  }
  page.write(out);
}

}  // namespace tarvik::report
