// What every capture reader does with a field: read its number, and hold
// an access to the ranges of its width, address and value.
#include "capture/ReaderShared.h"

#include "inputs/Numbers.h"

namespace tarvik::cli::readers {
namespace {

bool valid_width(std::uint64_t width) { return width == 8 || width == 16 || width == 32; }

}  // namespace

// Any number a field can hold; take_access holds it against the field's range.
std::optional<std::uint64_t> number(std::string_view text) { return scan_number(text); }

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

}  // namespace tarvik::cli::readers
