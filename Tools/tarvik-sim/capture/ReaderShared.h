// What the three capture readers share: trimming and comparing a line's
// text, reading a field's number, holding an access to its field ranges,
// and what each format's reader tells the line reading and the format
// detection about its lines. Private to capture/.
#ifndef TARVIK_CAPTURE_READER_SHARED_H_
#define TARVIK_CAPTURE_READER_SHARED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/Capture.h"

namespace tarvik::capture::readers {

// Spare bytes after the reading buffer: simdjson reads up to this far past
// a line's end.
constexpr std::size_t kLinePadding = 64;

// Without spaces and tabs around it, and without a line end's '\r'.
inline std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Equal but for the case of ASCII letters.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}
// A number in the tool's syntax (decimal, or hex with 0x), as wide as 64
// bits; none for anything else, a wider number included.
std::optional<std::uint64_t> number(std::string_view text);
// Why `text` is no number() for the field `name`: "value 0x1FFFFFFFFFFFFFFFF
// is wider than 64 bits", or empty when it is not a number at all.
std::string too_wide(std::string_view name, std::string_view text);
// "value 0x1FF does not fit an 8-bit access".
std::string does_not_fit(std::uint64_t value, std::uint64_t width);
// Checks what every format needs of an access and, when it holds, takes its
// width, address and value into `out` (whose space is set); else says why.
std::string take_access(CaptureAccess& out, std::uint64_t width, std::uint64_t address,
                        std::uint64_t value);

// A QEMU line that is an access: memory_region_ops or guest_errors.
bool is_qemu_access_line(std::string_view line);
// A QEMU line written to its end (the last line may be cut off).
bool whole_qemu_line(std::string_view line);
// A line QEMU's log may hold besides accesses: another trace event or a
// guest_errors message.
bool is_qemu_log_line(std::string_view line);
// CSV's header as a first line: its first cell says "space".
bool starts_csv_header(std::string_view line);

}  // namespace tarvik::capture::readers

#endif  // TARVIK_CAPTURE_READER_SHARED_H_
