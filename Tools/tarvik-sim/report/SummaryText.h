// The boot as text: the access trace, line by line with what each access
// means, and the board's summary after the boot.
#ifndef TARVIK_CLI_SUMMARY_TEXT_H_
#define TARVIK_CLI_SUMMARY_TEXT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "report/Annotate.h"
#include "report/Summary.h"
#include "report/TextStyle.h"

namespace tarvik::report {

// "341 bus accesses, 22 events".
std::string access_counts(std::uint64_t accesses, std::uint64_t events);

void print_trace_text(std::ostream& out, const std::vector<TraceLine>& lines, const Style& style);
void print_summary_text(std::ostream& out, const Summary& summary, const Style& style);

}  // namespace tarvik::report

#endif  // TARVIK_CLI_SUMMARY_TEXT_H_
