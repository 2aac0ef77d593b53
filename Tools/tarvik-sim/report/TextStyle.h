// The text outputs' colour and wrapping, as the style chosen on the command
// line asks: the ANSI codes that the boot summary, the run's results and
// the check's report share.
#ifndef TARVIK_REPORT_TEXT_STYLE_H_
#define TARVIK_REPORT_TEXT_STYLE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "models/OutputOptions.h"

namespace tarvik::report {

// SGR sequences; paint() leaves them out when the style has no colour.
namespace ansi {
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kYellow = "\033[33m";
inline constexpr const char* kDim = "\033[2m";
inline constexpr const char* kReset = "\033[0m";
}  // namespace ansi

// `text` in the colour `code` (one of ansi::), or as it is without colour.
std::string paint(const models::Style& style, const char* code, const std::string& text);

// Wraps `text` at spaces so that no line passes `columns`; continuation
// lines start with `indent` spaces.
std::vector<std::string> wrap(const std::string& text, std::size_t first_width, std::size_t columns,
                              std::size_t indent);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_TEXT_STYLE_H_
