// The power-management block as plain registers, set from the board's
// settings at power-on; accesses past its end read all ones.
#include "devices/PmBlock.h"

#include <string>
#include <unordered_map>

namespace tarvik::sim {
namespace {

const Name& pm_name() {
  static const Name name{"pm"};
  return name;
}

// Matches the exact offset, so an access into the middle of a register, such as 0x02, gets the
// generic name.
std::string make_pm_reg_name(std::uint32_t offset) {
  switch (offset) {
    case 0x00:
      return "PM1_STS";
    case 0x04:
      return "PM1_CNT";
    case 0x30:
      return "SMI_EN";
    default:
      return "PM+" + hex(offset, 2);
  }
}

Name pm_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return make_pm_reg_name(offset); });
}

}  // namespace

PmBlock::PmBlock(const BoardConfig& config) : Device(pm_name()) {
  store_le(bytes_, 0x00, 16, config.pm1_sts);
  store_le(bytes_, 0x04, 16, config.pm1_cnt);
  store_le(bytes_, 0x30, 32, config.smi_en);
}

// Does no bounds check: read() tests the range first, and smi_en() uses a fixed offset well inside
// the block.
std::uint32_t PmBlock::load(std::uint32_t offset, unsigned width) const {
  return load_le(bytes_, offset, width);
}

std::uint32_t PmBlock::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = pm_reg_name(offset);
  // An access that only partly fits is refused whole: 32 bits at 0x7E would end at 0x82, past the
  // 0x80 bytes, so even the two bytes that exist read as ones.
  if (offset + width / 8 > bytes_.size()) return 0xFFFFFFFF;
  return load(offset, width);
}

void PmBlock::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = pm_reg_name(offset);
  if (offset + width / 8 > bytes_.size()) return;
  // The value simply replaces the stored bytes, status bits included, so smi_en() sees a new
  // SMI_EN at once.
  store_le(bytes_, offset, width, value);
}

}  // namespace tarvik::sim
