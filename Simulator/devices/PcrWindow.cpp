// The private configuration window as a sparse byte file: registers nobody
// set read zero. The board's settings give its initial registers and the
// DMI lock.
#include "devices/PcrWindow.h"

#include <string>

namespace tarvik::sim {
namespace {

constexpr std::uint32_t kDmiControl = 0xEF2234;
constexpr std::uint32_t kTrailingRead = 0xC73418;

const Name& pcr_name() {
  static const Name name{"pcr"};
  return name;
}

std::string make_pcr_reg_name(std::uint32_t offset) {
  const std::uint32_t port = offset >> 16;
  const std::uint32_t reg = offset & 0xFFFF;
  if (port == 0xEF) {
    if (reg == 0x2234) return "DMI control";
    // Only the four aligned offsets count as mirrors, so 0x2738 is number 2, while 0x2739 falls
    // through to the generic name at the end.
    if (reg >= 0x2730 && reg <= 0x273C && (reg & 3) == 0)
      return "DMI I/O window mirror " + std::to_string((reg - 0x2730) / 4);
    if (reg == 0x2740) return "DMI memory window mirror";
  }
  if (offset == kTrailingRead) return "trailing read";
  if (port >= 0xAC && port <= 0xAF) {
    std::string name = "GPIO " + hex(port, 2);
    if (reg >= 0x180 && reg < 0x1A0) return name + " SMI status " + hex(reg, 3);
    if (reg >= 0x1A0 && reg < 0x1C0) return name + " SMI enable " + hex(reg, 3);
    return name + " [" + hex(reg, 4) + "]";
  }
  return "PCR " + hex(port, 2) + ":" + hex(reg, 4);
}

}  // namespace

Name pcr_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return make_pcr_reg_name(offset); });
}

PcrWindow::PcrWindow(const BoardConfig& config) : Device(pcr_name()) {
  for (const auto& [address, value] : config.pcr_init) {
    // The settings give full bus addresses, but the bytes are keyed by window offset: 0xFDEF2234
    // is stored from 0xEF2234 on, low byte first.
    for (unsigned i = 0; i < 4; ++i)
      bytes_[(address - 0xFD000000u) + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // This must follow the loop, which would otherwise overwrite the bit. Byte 3 holds bits 31:24,
  // so 0x80 sets bit 31 and keeps whatever else the settings put in the register.
  if (config.dmi_locked) bytes_[kDmiControl + 3] |= 0x80;
}

// Looks bytes up with find() so that reading an unset register adds no entry to the map. It also
// leaves the trailing-read count alone, which only read() advances.
std::uint32_t PcrWindow::peek32(std::uint32_t offset) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) {
    auto it = bytes_.find(offset + i);
    if (it != bytes_.end()) value |= std::uint32_t{it->second} << (8 * i);
  }
  return value;
}

std::uint32_t PcrWindow::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = pcr_reg_name(offset);
  if (offset == kTrailingRead && width == 32) ++trailing_reads_;
  const std::uint32_t value = peek32(offset);
  // Width 32 is handled apart because shifting a 32-bit one by 32 is undefined; for width 8 the
  // mask is 0xFF.
  return width == 32 ? value : value & ((1u << width) - 1);
}

void PcrWindow::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = pcr_reg_name(offset);
  for (unsigned i = 0; i < width / 8; ++i)
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace tarvik::sim
