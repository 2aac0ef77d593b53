// The sentences every output of a check shares: the verdict's first line,
// the inputs that match, and the places the module was not run from.
#ifndef TARVIK_REPORT_CHECK_VERDICT_H_
#define TARVIK_REPORT_CHECK_VERDICT_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/CheckReport.h"

namespace tarvik::report {

// For each input: the values that appear in a matching combination.
std::vector<std::pair<std::string, std::set<std::string>>> matching_values(
    const models::CheckReport& r);

// On a divergence: the places the module was not run from, which may be
// where the capture's firmware ran it; empty when every place was tried.
std::string untried_places(const models::CheckReport& r);

// "1 other", "2 others".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

// The verdict's first line.
std::string headline(const models::CheckReport& r);

// Under the verdict when nothing was compared: what would compare.
std::string nothing_compared_hint();

// "Inputs the bus does not show (6 of 18 combinations match):"
std::string inputs_heading(const models::CheckReport& r);

// "boot mode: only S3 matches", one per input.
std::vector<std::string> input_lines(const models::CheckReport& r);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_CHECK_VERDICT_H_
