// QEMU's trace lines as a capture: `-trace memory_region_ops_*` logs each
// access that reaches a device, and `-d guest_errors` adds one line for each
// access to memory nothing decodes. Other events in the log are skipped.
#include <algorithm>
#include <optional>
#include <string_view>

#include "capture/Capture.h"
#include "capture/ReaderShared.h"

namespace tarvik::capture {
namespace {

using sim::Dir;
using sim::Space;

constexpr std::string_view kRegionOps = "memory_region_ops_";
constexpr std::string_view kInvalidRead = "Invalid read at addr ";
constexpr std::string_view kInvalidWrite = "Invalid write at addr ";

// The value after " key " in a QEMU trace line.
std::optional<std::string_view> qemu_field(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  return rest.substr(0, rest.find(' '));
}

// The bits of QEMU's access size in bytes; 0 for another size.
unsigned qemu_width(char bytes) {
  switch (bytes) {
    case '1':
      return 8;
    case '2':
      return 16;
    case '4':
      return 32;
    case '8':
      return 64;
    default:
      return 0;
  }
}

std::optional<std::uint64_t> hex_number(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (value >> 60) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// The end of a line that stops inside one of the access markers: "... memory"
// or "Invalid re" as QEMU's last, cut-off line.
bool ends_inside_marker(std::string_view line) {
  for (const std::string_view marker : {kRegionOps, kInvalidRead, kInvalidWrite}) {
    for (std::size_t n = std::min(marker.size() - 1, line.size()); n > 0; --n) {
      if (!line.ends_with(marker.substr(0, n))) continue;
      const std::size_t start = line.size() - n;
      const char before = start == 0 ? ' ' : line[start - 1];
      if (before == ' ' || before == ':' || before == '@') return true;
    }
  }
  return false;
}

}  // namespace

namespace readers {

// A line of QEMU's log: a trace event "name args" (after the log backend's
// optional "PID@SECONDS:" prefix), or a guest_errors message, whose names
// are lower case with an underscore; else an "Invalid ..." line.
bool is_qemu_log_line(std::string_view line) {
  if (line.starts_with("Invalid ")) return true;
  const auto at = line.find('@');
  if (at != std::string_view::npos && at > 0 &&
      line.substr(0, at).find_first_not_of("0123456789") == std::string_view::npos) {
    const auto colon = line.find(':', at);
    if (colon == std::string_view::npos) return false;
    line.remove_prefix(colon + 1);
  }
  std::size_t n = 0;
  bool underscore = false;
  while (n < line.size() && ((line[n] >= 'a' && line[n] <= 'z') ||
                             (line[n] >= '0' && line[n] <= '9') || line[n] == '_')) {
    underscore |= line[n] == '_';
    ++n;
  }
  return n > 0 && underscore && (n == line.size() || line[n] == ' ' || line[n] == ':');
}

bool is_qemu_access_line(std::string_view line) {
  return line.find(kRegionOps) != std::string_view::npos ||
         line.find(kInvalidRead) != std::string_view::npos ||
         line.find(kInvalidWrite) != std::string_view::npos;
}

// A memory_region_ops access ends with its region's quoted name, a
// guest_errors line with its reason.
bool whole_qemu_line(std::string_view line) {
  if (line.find(kRegionOps) != std::string_view::npos) return line.ends_with('\'');
  if (line.find(kInvalidRead) != std::string_view::npos ||
      line.find(kInvalidWrite) != std::string_view::npos)
    return line.find(", reason: ") != std::string_view::npos &&
           (line.ends_with("rejected") || line.ends_with("unaligned") || line.ends_with(')'));
  return !ends_inside_marker(line);
}

}  // namespace readers

// QEMU's -d guest_errors line for an access that nothing decodes:
//   Invalid read at addr 0xE00F8084, size 4, region '(null)', reason: rejected
// Only region '(null)', QEMU's unassigned memory, gives the absolute address;
// a device region that refuses an access logs its offset in that region.
bool CaptureReader::parse_qemu_undecoded(std::string_view line, bool write, CaptureAccess& out,
                                         bool& is_access) {
  const auto region = line.find(", region '");
  if (region == std::string_view::npos || !line.substr(region).starts_with(", region '(null)'"))
    return true;
  const auto addr = qemu_field(line, " addr ");
  const auto size = qemu_field(line, " size ");
  const auto a = addr ? hex_number(addr->substr(0, addr->find(','))) : std::nullopt;
  if (!a || !size || size->size() != 2 || (*size)[1] != ',')
    return fail("not a guest_errors line: expected 'Invalid read|write at addr 0x.., size N,'");
  if (*a > 0xFFFFFFFFull) return fail("address " + sim::hex(*a) + " is larger than 0xFFFFFFFF");
  const auto width = qemu_width((*size)[0]);
  if (width == 0) return fail("size " + std::string(size->substr(0, 1)) + " is not 1, 2, 4 or 8");
  out.space = Space::Mem;
  out.dir = write ? Dir::Write : Dir::Read;
  out.address = static_cast<std::uint32_t>(*a);
  out.width = static_cast<std::uint8_t>(width);
  // QEMU answers such a read with 0 and logs no value for a write.
  out.value = 0;
  out.value_known = !write;
  if (view_.mem.empty()) view_.mem = CaptureView::everything().mem;
  is_access = true;
  return true;
}

bool CaptureReader::parse_qemu(std::string_view line, CaptureAccess& out, bool& is_access) {
  out.value_known = true;
  const auto at = line.find(kRegionOps);
  if (at == std::string_view::npos) {
    for (const bool write : {false, true}) {
      const std::string_view start = write ? kInvalidWrite : kInvalidRead;
      const auto undecoded = line.find(start);
      if (undecoded != std::string_view::npos)
        return parse_qemu_undecoded(line.substr(undecoded), write, out, is_access);
    }
    // Another trace event; a line that is none is counted, and named once
    // the file is read.
    if (!readers::is_qemu_log_line(line)) {
      if (stray_lines_++ == 0) first_stray_line_ = line_no_;
    }
    return true;
  }
  std::string_view rest = line.substr(at + kRegionOps.size());
  if (rest.starts_with("read ")) {
    out.dir = Dir::Read;
  } else if (rest.starts_with("write ")) {
    out.dir = Dir::Write;
  } else {
    return true;  // memory_region_ops_* events other than the two accesses
  }
  const auto addr = qemu_field(rest, " addr ");
  const auto value = qemu_field(rest, " value ");
  const auto size = qemu_field(rest, " size ");
  const auto a = addr ? hex_number(*addr) : std::nullopt;
  const auto v = value ? hex_number(*value) : std::nullopt;
  if (!a || !v || !size || size->size() != 1 || *a > 0xFFFFFFFFull) {
    return fail(
        "not a memory_region_ops trace line: expected 'addr 0x..', 'value 0x..' and 'size N'");
  }
  const unsigned width = qemu_width((*size)[0]);
  if (width == 0) return fail("size " + std::string(*size) + " is not 1, 2, 4 or 8");
  // Port numbers fit 16 bits; anything above is a memory region.
  out.space = *a <= 0xFFFF ? Space::Io : Space::Mem;
  out.address = static_cast<std::uint32_t>(*a);
  out.width = static_cast<std::uint8_t>(width);
  // QEMU logs a write's value cut to its size, but a read's as the device
  // returned it (an unassigned port gives 64 bits of ones); the CPU sees
  // `width` bits of it.
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  if (out.dir == Dir::Write && *v > mask) return fail(readers::does_not_fit(*v, width));
  out.value = static_cast<std::uint32_t>(*v & mask);
  is_access = true;
  return true;
}

}  // namespace tarvik::capture
