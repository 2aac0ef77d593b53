// Numbers as a user writes them, on the command line and in every file the
// tool reads: decimal, or hex after 0x or 0X. A leading zero is plain
// decimal (010 is ten), never octal.
#ifndef TARVIK_INPUTS_NUMBERS_H_
#define TARVIK_INPUTS_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::inputs {

// A value that could not be parsed; `what` is a sentence for the user.
struct ValueError {
  std::string what;
};

template <typename T>
struct Parsed {
  std::optional<T> value;
  ValueError error;
  explicit operator bool() const { return value.has_value(); }
};

// What a number stands for and the values it may take. `what` reads after
// "too large for", e.g. "a device ID"; `hex` shows the range in hex.
struct NumberRule {
  std::string_view what;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  bool hex = false;
};

// Common ranges, shared by the options and the file fields that take them.
inline constexpr NumberRule kByteRule{"a byte", 0, 0xFF, true};
inline constexpr NumberRule kWord32Rule{"a 32-bit register", 0, 0xFFFFFFFF, true};
inline constexpr NumberRule kDeviceIdRule{"a device ID", 0, 0xFFFF, true};
inline constexpr NumberRule kLpcSlotRule{"an LPC slot", 0, 3, false};
inline constexpr NumberRule kCutAfterRule{"a power cut", 0, 100'000'000, false};
inline constexpr NumberRule kEcPollsRule{"EC busy polls", 1, 1'000'000, false};
inline constexpr NumberRule kCallbacksRule{"callbacks", 0, 16, false};
inline constexpr NumberRule kNoticesRule{"resume notices", 0, 1000, false};
inline constexpr NumberRule kCaptureLineRule{"a capture line", 1, 1'000'000'000'000, false};

// "0 to 0xFFFF", "1 to 1000000".
std::string range_text(const NumberRule& rule);
// A value in `rule`'s format: 0xFF or 255.
std::string number_text(std::uint64_t value, const NumberRule& rule);

// The number `text` holds, all of it, in the syntax above; a value past 64
// bits reads as UINT64_MAX, which any range check then refuses or takes.
// Null when `text` is not a number. parse_number's reading, without the
// sentence a refusal needs, for readers that take millions of fields.
std::optional<std::uint64_t> scan_number(std::string_view text);

// Parses the whole of `text`; the error says what is wrong and, for a value
// outside the range, the range: "0x10000 is too large for a device ID (at
// most 0xFFFF)".
Parsed<std::uint64_t> parse_number(std::string_view text, const NumberRule& rule);

// The range check alone, for a value that a file format has already read;
// `shown` is how the value was written.
Parsed<std::uint64_t> check_range(std::uint64_t value, std::string_view shown,
                                  const NumberRule& rule);

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_NUMBERS_H_
