// The ACPI power-management I/O block, where the sleep state a boot resumes
// from and the SMI enables live.
#ifndef TARVIK_SIM_DEVICES_PM_BLOCK_H_
#define TARVIK_SIM_DEVICES_PM_BLOCK_H_

#include <array>
#include <cstdint>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// The ACPI power-management block: PM1_STS, PM1_CNT and SMI_EN.
class PmBlock final : public Device {
 public:
  explicit PmBlock(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t smi_en() const { return load(0x30, 32); }

 private:
  [[nodiscard]] std::uint32_t load(std::uint32_t offset, unsigned width) const;
  std::array<std::uint8_t, 0x80> bytes_{};
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_PM_BLOCK_H_
