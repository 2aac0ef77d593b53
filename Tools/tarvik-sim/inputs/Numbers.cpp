// Parsing numbers against a rule's range, and the range as help text.
#include "inputs/Numbers.h"

#include <charconv>
#include <cstdio>

namespace tarvik::inputs {
namespace {

// Turns text into unsigned 64-bit numbers in two steps, a scan for syntax and a check against a
// rule's inclusive range, and words the refusals. parse_number joins the two steps; callers that
// already hold a value use the range check alone. Nothing here keeps state, and a failed result
// carries a message in place of a value.
Parsed<std::uint64_t> fail(std::string what) { return {std::nullopt, {std::move(what)}}; }

}  // namespace

std::string number_text(std::uint64_t value, const NumberRule& rule) {
  if (!rule.hex) return std::to_string(value);
  // The longest text is "0x", 16 digits and the terminator, 19 characters.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string range_text(const NumberRule& rule) {
  std::string text = number_text(rule.min, rule);
  text += " to ";
  text += number_text(rule.max, rule);
  return text;
}

Parsed<std::uint64_t> check_range(std::uint64_t value, std::string_view shown,
                                  const NumberRule& rule) {
  std::string what(shown);
  if (value > rule.max) {
    what += " is too large for ";
    what += rule.what;
    what += " (at most ";
    what += number_text(rule.max, rule);
    return fail(what + ")");
  }
  if (value < rule.min) {
    what += " is too small for ";
    what += rule.what;
    what += " (at least ";
    what += number_text(rule.min, rule);
    return fail(what + ")");
  }
  return {value, {}};
}

std::optional<std::uint64_t> scan_number(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  // On overflow from_chars still moves `ptr` past every digit, so an overlong number counts as
  // read whole, while "12z" stops early and is refused. The empty test catches a bare "0x". Signs
  // and spaces are refused too, as from_chars does not take them for an unsigned value.
  if (digits.empty() || ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range))
    return std::nullopt;
  return ec == std::errc::result_out_of_range ? UINT64_MAX : value;
}

Parsed<std::uint64_t> parse_number(std::string_view text, const NumberRule& rule) {
  const std::optional<std::uint64_t> value = scan_number(text);
  if (!value) {
    std::string what = "'";
    what += text;
    what += "' is not a number (decimal, or hex after 0x; ";
    what += range_text(rule);
    return fail(what + ")");
  }
  return check_range(*value, text, rule);
}

}  // namespace tarvik::inputs
