// PCI configuration of the PCH's device 31, and the legacy 0xCF8/0xCFC port
// pair that reaches it besides the memory-mapped range.
#ifndef TARVIK_SIM_DEVICES_PCI_CONFIG_H_
#define TARVIK_SIM_DEVICES_PCI_CONFIG_H_

#include <array>
#include <cstdint>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// The name of register `reg` of function `function` of bus 0, device 31:
// the LPC bridge's and the power-management function's own names for the
// registers the module uses, "00:1f.F [0xRRR]" for the rest.
Name pci_reg_name(unsigned function, std::uint32_t reg);

// PCI configuration of bus 0, device 31, functions 0 (LPC bridge) and 2
// (power management). Reached through the memory-mapped range and through
// the 0xCF8/0xCFC pair; absent functions read all ones.
class PciConfigSpace final : public Device {
 public:
  explicit PciConfigSpace(const BoardConfig& config);
  // offset: bus/device/function/register as in the memory-mapped range.
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint32_t peek32(unsigned function, unsigned reg) const;

 private:
  struct Function {
    std::array<std::uint8_t, 4096> bytes{};
  };
  Function* find(std::uint32_t offset);
  // The two functions the PCH has here, 0 and 2; the others are absent.
  static int slot(unsigned function) { return function == 0 ? 0 : function == 2 ? 1 : -1; }
  std::array<Function, 2> functions_{};
};

// The 0xCF8 address latch and the 0xCFC..0xCFF data window onto the same
// configuration space.
class PciLegacyPorts final : public Device {
 public:
  explicit PciLegacyPorts(PciConfigSpace& space);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;

 private:
  PciConfigSpace& space_;
  std::uint32_t address_ = 0;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_PCI_CONFIG_H_
