// The RTC's upper CMOS bank, where the board keeps its settings: 128 bytes
// behind an index/data port pair.
#ifndef TARVIK_SIM_DEVICES_RTC_UPPER_BANK_H_
#define TARVIK_SIM_DEVICES_RTC_UPPER_BANK_H_

#include <cstdint>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// RTC upper CMOS bank at 0x72 (index) / 0x73 (data). The bank ignores index
// bit 7 on the way in, so indices 0x00..0x7F alias 0x80..0xFF.
class RtcUpperBank final : public Device {
 public:
  explicit RtcUpperBank(CmosContents contents);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] const CmosContents& contents() const { return cells_; }

 private:
  [[nodiscard]] std::uint8_t cell() const { return static_cast<std::uint8_t>(index_ | 0x80); }
  CmosContents cells_;
  std::uint8_t index_ = 0;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_RTC_UPPER_BANK_H_
