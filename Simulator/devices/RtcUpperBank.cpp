// The upper CMOS bank: offset 0 is the index latch, offset 1 the cell it
// selects.
#include "devices/RtcUpperBank.h"

#include <array>

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: the bank names every cycle.
struct FixedNames {
  Name rtc{"rtc"};
  Name cmos_index{"CMOS index"};
};

const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

// "CMOS[0x80]" .. "CMOS[0xFF]", made once: the bank is the busiest device.
const Name& cmos_cell_name(std::uint8_t cell) {
  static const std::array<Name, 256> names = [] {
    std::array<Name, 256> out;
    for (unsigned i = 0; i < out.size(); ++i) out[i] = "CMOS[" + hex(i, 2) + "]";
    return out;
  }();
  return names[cell];
}

}  // namespace

RtcUpperBank::RtcUpperBank(CmosContents contents) : Device(fixed().rtc), cells_(contents) {}

std::uint32_t RtcUpperBank::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().cmos_index;
    return index_;
  }
  reg = cmos_cell_name(cell());
  return cells_.bytes[cell()];
}

void RtcUpperBank::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  if (offset == 0) {
    reg = fixed().cmos_index;
    index_ = static_cast<std::uint8_t>(value);
    return;
  }
  reg = cmos_cell_name(cell());
  cells_.bytes[cell()] = static_cast<std::uint8_t>(value);
}

}  // namespace tarvik::sim
