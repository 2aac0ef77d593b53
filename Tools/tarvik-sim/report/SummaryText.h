// The boot as text: the access trace, line by line with what each access
// means, and the board's summary after the boot.
#ifndef TARVIK_REPORT_SUMMARY_TEXT_H_
#define TARVIK_REPORT_SUMMARY_TEXT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "meaning/Annotate.h"
#include "models/Summary.h"
#include "report/TextStyle.h"

namespace tarvik::report {

// "341 bus accesses, 22 events".
std::string access_counts(std::uint64_t accesses, std::uint64_t events);

void print_trace_text(std::ostream& out, const std::vector<meaning::TraceLine>& lines,
                      const models::Style& style);
void print_summary_text(std::ostream& out, const models::Summary& summary,
                        const models::Style& style);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_SUMMARY_TEXT_H_
