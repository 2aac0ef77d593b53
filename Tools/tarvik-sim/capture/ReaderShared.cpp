// What every capture reader does with a field: read its number, and hold
// an access to the ranges of its width, address and value.
#include "capture/ReaderShared.h"

#include <algorithm>
#include <cstdint>

#include "inputs/Numbers.h"

namespace tarvik::capture::readers {
namespace {

bool valid_width(std::uint64_t width) { return width == 8 || width == 16 || width == 32; }

}  // namespace

// Any number a field can hold; take_access holds it against the field's
// range. One wider than 64 bits is no number here, so that its message
// names it as written instead of as the largest 64-bit value.
std::optional<std::uint64_t> number(std::string_view text) {
  const std::optional<std::uint64_t> value = inputs::scan_number(text);
  if (value == UINT64_MAX && !too_wide("", text).empty()) return std::nullopt;
  return value;
}

std::string too_wide(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] | 0x20) == 'x';
  if (hex) digits.remove_prefix(2);
  if (digits.empty()) return "";
  for (const char c : digits) {
    const bool digit = (c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (!digit) return "";
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // 64 bits: 16 hex digits, or 18446744073709551615 in 20 decimal ones.
  const bool wider =
      hex ? digits.size() > 16
          : digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615");
  if (!wider) return "";
  std::string shown(text.substr(0, std::min<std::size_t>(text.size(), 40)));
  if (text.size() > 40) shown += "...";
  return std::string(name) + (name.empty() ? "" : " ") + shown + " is wider than 64 bits";
}

std::string does_not_fit(std::uint64_t value, std::uint64_t width) {
  return "value " + sim::hex(value) + " does not fit " + (width == 8 ? "an " : "a ") +
         std::to_string(width) + "-bit access";
}

std::string take_access(CaptureAccess& out, std::uint64_t width, std::uint64_t address,
                        std::uint64_t value) {
  if (!valid_width(width)) return "width " + std::to_string(width) + " is not 8, 16 or 32";
  if (out.space == sim::Space::Io && address > 0xFFFF)
    return "port " + sim::hex(address) + " is larger than 0xFFFF";
  if (address > 0xFFFFFFFFu) return "address " + sim::hex(address) + " is larger than 0xFFFFFFFF";
  if (value > sim::width_mask(static_cast<unsigned>(width))) return does_not_fit(value, width);
  out.width = static_cast<std::uint8_t>(width);
  out.address = static_cast<std::uint32_t>(address);
  out.value = static_cast<std::uint32_t>(value);
  return "";
}

}  // namespace tarvik::capture::readers
