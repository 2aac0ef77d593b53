// A check's verdict as JSON: one object for the check, then the board's
// summary as the run command prints it.
#include <algorithm>

#include "report/CheckOutput.h"
#include "report/CheckTiming.h"
#include "report/CheckVerdict.h"
#include "report/SummaryJson.h"

namespace tarvik::report {

using sim::Dir;
using sim::Space;

namespace {

Json shown_json(const models::ShownAccess& s) {
  Json j;
  if (s.line != 0) j["line"] = s.line;
  if (s.seq != 0) j["seq"] = s.seq;
  j["space"] = std::string(to_string(s.access.space));
  j["dir"] = s.access.dir == Dir::Read ? "read" : "write";
  j["width"] = s.access.width;
  j["address"] = sim::hex(s.access.address, s.access.space == Space::Io ? 4 : 8);
  j["value"] = sim::hex(s.access.value, std::max(2, s.access.width / 4));
  j["meaning"] = s.meaning;
  return j;
}

Json divergence_json(const models::Divergence& d) {
  Json j;
  j["captured"] = d.captured ? shown_json(*d.captured) : Json();
  j["module"] = d.module ? shown_json(*d.module) : Json();
  Json before = Json::array();
  for (const models::ShownAccess& s : d.before) before.push_back(shown_json(s));
  j["before"] = before;
  j["last_read"] = d.last_read ? shown_json(*d.last_read) : Json();
  j["explanation"] = d.explanation;
  return j;
}

}  // namespace

void print_check_json(std::ostream& out, const models::CheckReport& r) {
  Json j;
  j["type"] = "check";
  j["capture"] = r.capture;
  j["format"] = std::string(to_string(r.format));
  j["view"] = r.view.describe();
  // Exit status 0, 1 or 3 in words.
  j["verdict"] = !r.compared() ? "nothing to compare" : r.matches() ? "match" : "diverges";
  j["match"] = r.compared() && r.matches();
  j["headline"] = headline(r);
  j["module_accesses"] = r.module_accesses;
  j["skipped"] = r.skipped;
  Json combos = Json::array();
  for (const models::CombinationResult& c : r.combinations) {
    Json o;
    o["boot_mode"] = std::string(models::boot_mode_name(c.inputs.boot_mode));
    o["notify_fails"] = c.inputs.notify_fails;
    o["interrupts"] = c.inputs.interrupts_on;
    o["callback_ran"] = c.inputs.callback_ran;
    o["runs_from"] = std::string(sim::to_string(c.inputs.runs_from));
    if (c.inputs.pm_s3) o["pm_s3"] = *c.inputs.pm_s3;
    if (c.inputs.cmos_valid) o["cmos_valid"] = *c.inputs.cmos_valid;
    if (c.inputs.request) o["request"] = *c.inputs.request;
    o["match"] = !c.divergence.has_value();
    o["matched"] = c.matched;
    o["diverges_at_line"] =
        c.divergence && c.divergence->captured ? Json(c.divergence->captured->line) : Json();
    combos.push_back(o);
  }
  j["combinations"] = combos;
  Json places = Json::array();
  for (sim::RunsFrom where : r.places) places.push_back(std::string(sim::to_string(where)));
  j["runs_from_tried"] = places;
  Json inputs;
  for (const auto& [name, values] : matching_values(r)) inputs[name] = values;
  j["matching_inputs"] = inputs;
  const models::CombinationResult& best = r.combinations[r.best];
  j["divergence"] = best.divergence ? divergence_json(*best.divergence) : Json();
  j["findings"] = r.findings;
  Json approx = Json::array();
  for (const auto& a : r.approximations) approx.push_back({{"setting", a.setting}, {"why", a.why}});
  j["approximations"] = approx;
  j["emitted_board_differs"] =
      r.emitted_difference ? divergence_json(*r.emitted_difference) : Json();
  add_timing_json(j, r);
  out << j.dump() << '\n';
  if (r.summary && r.compared()) out << summary_json(*r.summary).dump() << '\n';
}

}  // namespace tarvik::report
