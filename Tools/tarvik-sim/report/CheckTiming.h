// What a check says of time and of where the board came from: the module's
// time on the bus and its waits for the EC, where the capture has time; a
// capture that began after the module; and which of the board's sections
// the capture showed and which the simulated board alone answered.
#ifndef TARVIK_REPORT_CHECK_TIMING_H_
#define TARVIK_REPORT_CHECK_TIMING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "models/CheckReport.h"
#include "report/SummaryJson.h"

namespace tarvik::report {

// Picoseconds as milliseconds: "1,500.213 ms", "0.000480 ms".
std::string milliseconds(std::uint64_t ps);

// "On the bus: ..." and "EC waits: ..."; none without time.
std::vector<std::string> timing_lines(const models::CheckReport& report);
// "The diverging cycle began at ..."; "" without time or divergence.
std::string divergence_time_sentence(const models::CheckReport& report);
// "The capture begins after the module did: ..."; "" for one that does not.
std::string late_start_sentence(const models::CheckReport& report);
// "From the capture: ...; from the simulated board alone: ...".
std::string sections_sentence(const models::CheckReport& report);
// "Searched, as the view does not show them: ..."; "" when nothing was.
std::string searched_sentence(const models::CheckReport& report);

// The same in a check's JSON object, each key only where it has something:
// "searched", "board_sections", "late_start", "timing", "divergence_t_ns".
void add_timing_json(Json& j, const models::CheckReport& report);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_CHECK_TIMING_H_
