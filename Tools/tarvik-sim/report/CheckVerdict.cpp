// The verdict's sentences, from the report alone.
#include "report/CheckVerdict.h"

#include <algorithm>

#include "Executor.h"

namespace tarvik::report {

// Turns a finished check report into the English its outputs share: a one-line verdict, the input
// values that agree with the capture, and the places still untried. A combination without a
// divergence counts as a match, and that test drives the value lists, the counts and the run-place
// phrase. matching_values gathers the values per input and input_lines phrases them, while
// headline speaks for the combination at r.best. The report must hold at least one combination,
// since matching_values reads the front one and headline indexes the list without a check.
std::vector<std::pair<std::string, std::set<std::string>>> matching_values(
    const models::CheckReport& r) {
  // The order here is the order of the printed lines. The loop below fills these entries by
  // position, so inserting one in the middle means renumbering the out[...] indexes.
  std::vector<std::pair<std::string, std::set<std::string>>> out = {{"boot mode", {}},
                                                                    {"NotifyPpi", {}},
                                                                    {"interrupts at entry", {}},
                                                                    {"callback", {}},
                                                                    {"runs from", {}}};
  for (const models::CombinationResult& c : r.combinations) {
    // Only combinations without a divergence contribute. The sets drop duplicates and sort, so a
    // value shared by six matches appears once, and two values left in one set mean the capture
    // fits either.
    if (c.divergence) continue;
    out[0].second.insert(std::string(models::boot_mode_name(c.inputs.boot_mode)));
    out[1].second.insert(c.inputs.notify_fails ? "fails" : "ok");
    out[2].second.insert(c.inputs.interrupts_on ? "on" : "off");
    out[3].second.insert(c.inputs.callback_ran ? "ran" : "not run");
    out[4].second.insert(std::string(sim::to_string(c.inputs.runs_from)));
  }
  // The PCH's own state, where it was searched.
  const models::NonBusInputs& first = r.combinations.front().inputs;
  // Adds an optional input only when the first combination carries it, so an input that was not
  // searched gets no entry at all. The pointer to member lets one lambda serve the three inputs.
  auto searched = [&](const char* name, const std::optional<bool> models::NonBusInputs::*field,
                      const char* yes, const char* no) {
    if (!(first.*field).has_value()) return;
    std::set<std::string> values;
    for (const models::CombinationResult& c : r.combinations) {
      // The value is tested again for each combination, because its presence in the first proves
      // nothing about the others and dereferencing an empty optional is undefined.
      if (!c.divergence && (c.inputs.*field).has_value())
        values.insert(*(c.inputs.*field) ? yes : no);
    }
    out.emplace_back(name, std::move(values));
  };
  searched("PM registers", &models::NonBusInputs::pm_s3, "S3", "not S3");
  searched("CMOS", &models::NonBusInputs::cmos_valid, "valid", "blank");
  searched("request bit", &models::NonBusInputs::request, "1", "0");
  return out;
}

namespace {

std::string_view boot_phrase(models::NonBusInputs::BootMode mode) {
  switch (mode) {
    case models::NonBusInputs::BootMode::S3:
      return "an S3 resume";
    case models::NonBusInputs::BootMode::Other:
      return "a normal boot";
    case models::NonBusInputs::BootMode::Fails:
      return "a boot whose GetBootMode failed";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // still warn when a new mode is left unhandled.
  return "a boot";
}

// Said only when the module in place from flash does not match: a capture
// of a module whose stores last.
std::string runs_from_phrase(const models::CheckReport& r) {
  bool flash = false, ram = false, moved = false;
  for (const models::CombinationResult& c : r.combinations) {
    if (c.divergence) continue;
    flash |= c.inputs.runs_from == sim::RunsFrom::Flash;
    ram |= c.inputs.runs_from == sim::RunsFrom::Ram;
    moved |= c.inputs.runs_from == sim::RunsFrom::Moved;
  }
  // A match from flash needs no remark, and no match at all leaves all three flags false, so both
  // give an empty phrase. RAM and moved together give " with the module run from RAM or moved to
  // RAM when memory was installed"; the leading space lets the caller append it directly.
  if (flash || (!ram && !moved)) return "";
  std::string text = " with the module ";
  if (ram) text += "run from RAM";
  if (ram && moved) text += " or ";
  if (moved) text += "moved to RAM when memory was installed";
  return text;
}

}  // namespace

std::string untried_places(const models::CheckReport& r) {
  std::string list;
  for (sim::RunsFrom where : sim::kAllRunsFrom) {
    // Walks the full list of places rather than r.places, so the names come out in a fixed order
    // whatever order they were tried in.
    if (std::find(r.places.begin(), r.places.end(), where) != r.places.end()) continue;
    (list += list.empty() ? "" : " or ") += sim::to_string(where);
  }
  if (list.empty()) return "";
  return "Not tried with the module run from " + list +
         " (the native executor runs it from ram only; the image executor tries every place "
         "unless --runs-from names one)";
}

// Only exactly 1 takes the singular, so zero reads "0 others".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string headline(const models::CheckReport& r) {
  const models::CombinationResult& best = r.combinations[r.best];
  const std::string skipped = counted(r.skipped, "other", "others") + " skipped";
  std::string text;
  // Tested before the match itself, because a check that compared nothing may still count as
  // matching and must not be announced as "capture matches".
  if (!r.compared()) {
    text = "nothing of the module to compare: ";
    text += r.matches() ? "the module makes no access within this view ("
                        : "the capture holds none of the accesses the module makes within this "
                          "view (";
    return (text += skipped) += ")";
  }
  const std::string of_module =
      r.module_accesses == 1 ? " access of the module" : " accesses of the module";
  // A PM register value of S3 in the best combination outranks its boot mode in the wording. The
  // extra clause on the registers needs a summary that reports S3 by registers, a boot mode other
  // than S3, and a PM block that the simulated board did not answer for.
  if (r.matches()) {
    // The PM registers, where they were searched, say whether the module
    // took the boot for a resume.
    const std::string_view boot = best.inputs.pm_s3.value_or(false)
                                      ? boot_phrase(models::NonBusInputs::BootMode::S3)
                                      : boot_phrase(best.inputs.boot_mode);
    (text = "capture matches ") += boot;
    // The boot mode is what the PEI core said; whether the PM registers
    // read as an S3 wake is the board's.
    if (!best.inputs.pm_s3.value_or(false) && r.summary && r.summary->s3_by_registers &&
        best.inputs.boot_mode != models::NonBusInputs::BootMode::S3 &&
        !r.summary->sources.simulated(meaning::Lane::PmBlock))
      text += " by its PEI boot mode, its PM registers saying S3";
    (text += runs_from_phrase(r)) += ": ";
    ((text += std::to_string(r.module_accesses)) += of_module) += ", ";
    return text += skipped;
  }
  // A divergence with a captured access is a mismatch at a known place, such as "12 of 40 accesses
  // of the module matched". One without it means the capture ran out first, so there is no place
  // to name.
  if (best.divergence->captured) {
    ((text = "capture diverges at ") +=
     capture::capture_place(r.format, best.divergence->captured->line)) += ": ";
    ((((text += std::to_string(best.matched)) += " of ") += std::to_string(r.module_accesses)) +=
     of_module) += " matched (";
  } else {
    text = "capture ends before the module does: ";
    text += r.module_accesses == 1 ? "the one" : "all " + std::to_string(r.module_accesses);
    (text += of_module) += " in it matched (";
  }
  ((text += skipped) += "), best with ") += best.inputs.describe();
  return text;
}

std::string nothing_compared_hint() {
  return "A view that sees the module's ports and addresses (all, io or lpc), over the part of "
         "a capture that holds its boot, gives something to compare";
}

std::string inputs_heading(const models::CheckReport& r) {
  std::size_t count = 0;
  // Counts matches against every combination tried: 18 combinations of which 12 diverge read "6 of
  // 18".
  for (const auto& c : r.combinations) count += c.divergence ? 0 : 1;
  std::string text = "Inputs the bus does not show (";
  (((text += std::to_string(count)) += " of ") += std::to_string(r.combinations.size())) +=
      " combinations match):";
  return text;
}

std::vector<std::string> input_lines(const models::CheckReport& r) {
  std::vector<std::string> lines;
  for (const auto& [name, values] : matching_values(r)) {
    std::string list;
    // Values join in the set's sorted order, and "only" appears for exactly one value: {"ran"}
    // gives "callback: only ran matches", {"not run", "ran"} gives "callback: not run or ran
    // matches".
    for (const auto& v : values) (list += list.empty() ? "" : " or ") += v;
    std::string line = name;
    ((line += ": ") += values.size() == 1 ? "only " : "") += list;
    lines.push_back(line += " matches");
  }
  return lines;
}

}  // namespace tarvik::report
