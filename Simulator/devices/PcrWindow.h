// The PCH's private configuration window: the sideband registers of its
// internal ports, reached in memory at 0xFD000000.
#ifndef TARVIK_SIM_DEVICES_PCR_WINDOW_H_
#define TARVIK_SIM_DEVICES_PCR_WINDOW_H_

#include <cstdint>
#include <unordered_map>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// The name of the register at `offset` in the window (port id in 23:16,
// register in 15:0): the DMI and GPIO registers the module uses by their
// own names, "PCR 0xPP:0xRRRR" for the rest.
Name pcr_reg_name(std::uint32_t offset);

// The private configuration window at 0xFD000000: a 64 KiB register file
// per port id, the DMI lock and mirrors, the GPIO communities, and the
// register at 0xC7/0x3418 that counts its reads.
class PcrWindow final : public Device {
 public:
  explicit PcrWindow(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t peek32(std::uint32_t offset) const;
  [[nodiscard]] std::uint64_t trailing_reads() const { return trailing_reads_; }

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> bytes_;
  std::uint64_t trailing_reads_ = 0;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_PCR_WINDOW_H_
