// Times and sources of a check, as sentences.
#include "report/CheckTiming.h"

#include <cstdio>

namespace tarvik::report {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// "1,500,000".
std::string thousands(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// How many EC waits the text lists before it counts the rest.
constexpr std::size_t kListedWaits = 12;

}  // namespace

std::string milliseconds(std::uint64_t ps) {
  const std::uint64_t ns = (ps + 500) / 1000;
  const std::uint64_t whole = ns / 1'000'000;
  char fraction[16];
  if (whole == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06llu",
                  static_cast<unsigned long long>(ns % 1'000'000));
  } else {
    std::snprintf(fraction, sizeof fraction, ".%03llu",
                  static_cast<unsigned long long>((ns % 1'000'000 + 500) / 1000 % 1000));
  }
  // Rounding the microseconds may carry into the milliseconds.
  const std::uint64_t shown =
      whole != 0 && (ns % 1'000'000 + 500) / 1000 >= 1000 ? whole + 1 : whole;
  return thousands(shown) + fraction + " ms";
}

std::vector<std::string> timing_lines(const models::CheckReport& r) {
  std::vector<std::string> lines;
  if (!r.timing) return lines;
  const models::CheckReport::Timing& t = *r.timing;
  lines.push_back("On the bus: the module's first captured cycle at " + milliseconds(t.first_ps) +
                  ", its last at " + milliseconds(t.last_ps) + ": " +
                  milliseconds(t.last_ps - t.first_ps) +
                  (r.matches() ? "" : " up to the divergence"));
  if (t.ec_waits.empty()) return lines;
  std::string waits = "EC waits: ";
  for (std::size_t i = 0; i < t.ec_waits.size() && i < kListedWaits; ++i) {
    const models::CheckReport::EcWait& w = t.ec_waits[i];
    if (i > 0) waits += "; ";
    waits += milliseconds(w.end_ps - w.start_ps) + " from " +
             capture::capture_place(r.format, w.line) + " (" + thousands(w.reads) +
             (w.reads == 1 ? " status read, " : " status reads, ") +
             (w.ready ? "ready)" : "gave up)");
  }
  if (t.ec_waits.size() > kListedWaits)
    waits += "; and " + std::to_string(t.ec_waits.size() - kListedWaits) + " more";
  lines.push_back(waits);
  return lines;
}

std::string divergence_time_sentence(const models::CheckReport& r) {
  if (!r.divergence_ps || r.matches() || r.late_start) return "";
  const auto& d = r.combinations[r.best].divergence;
  if (!d || !d->captured) return "";
  std::string text = "The diverging " + capture::capture_place(r.format, d->captured->line) +
                     " began at " + milliseconds(*r.divergence_ps);
  if (r.timing && *r.divergence_ps >= r.timing->first_ps)
    text += ", " + milliseconds(*r.divergence_ps - r.timing->first_ps) +
            " after the module's first captured cycle";
  return text;
}

std::string late_start_sentence(const models::CheckReport& r) {
  if (!r.late_start) return "";
  const models::CheckReport::LateStart& l = *r.late_start;
  return "The capture begins after the module did: its first access of the module, " +
         capture::capture_place(r.format, l.line) + " (" + l.access.meaning +
         "), is the module's access #" + std::to_string(l.module_seq) +
         "; the module's accesses before it are not in the capture, and the comparison starts "
         "there";
}

namespace {

// Said where the view leaves out the PCH's own registers (CMOS or the PM
// block), whose state the simulated board then stands for.
bool says_sections(const models::CheckReport& r) {
  for (const std::string& s : r.sections_simulated) {
    if (s.rfind("CMOS", 0) == 0 || s == "the PM registers") return true;
  }
  return false;
}

// Nanoseconds, to the picosecond, as JSON numbers.
double nanoseconds(std::uint64_t ps) { return static_cast<double>(ps) / 1000.0; }

}  // namespace

std::string sections_sentence(const models::CheckReport& r) {
  if (!says_sections(r)) return "";
  std::string text;
  if (!r.sections_captured.empty())
    text = "From the capture: " + joined(r.sections_captured) + ". ";
  return text + "From the simulated board alone, outside the view: " + joined(r.sections_simulated);
}

std::string searched_sentence(const models::CheckReport& r) {
  if (r.searched.empty()) return "";
  return "Searched, as the view does not show them and no option gave them: " + joined(r.searched);
}

}  // namespace tarvik::report

namespace tarvik::report {

void add_timing_json(Json& j, const models::CheckReport& r) {
  if (!r.searched.empty()) j["searched"] = r.searched;
  if (says_sections(r))
    j["board_sections"] = {{"captured", r.sections_captured}, {"simulated", r.sections_simulated}};
  if (r.late_start) {
    j["late_start"] = {{"line", r.late_start->line},
                       {"module_seq", r.late_start->module_seq},
                       {"meaning", r.late_start->access.meaning}};
  }
  if (r.timing) {
    Json waits = Json::array();
    for (const models::CheckReport::EcWait& w : r.timing->ec_waits) {
      waits.push_back({{"line", w.line},
                       {"t_ns", nanoseconds(w.start_ps)},
                       {"ms", nanoseconds(w.end_ps - w.start_ps) / 1e6},
                       {"status_reads", w.reads},
                       {"ready", w.ready}});
    }
    j["timing"] = {{"first_t_ns", nanoseconds(r.timing->first_ps)},
                   {"last_t_ns", nanoseconds(r.timing->last_ps)},
                   {"on_bus_ms", nanoseconds(r.timing->last_ps - r.timing->first_ps) / 1e6},
                   {"ec_waits", waits}};
  }
  if (r.divergence_ps && !r.matches()) j["divergence_t_ns"] = nanoseconds(*r.divergence_ps);
}

}  // namespace tarvik::report
