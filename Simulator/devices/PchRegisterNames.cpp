// Maps a bus address in device 31's configuration range or in the private
// configuration window onto the register names those devices use.
#include "devices/PchRegisterNames.h"

#include "devices/PciConfig.h"
#include "devices/PcrWindow.h"

namespace tarvik::sim {

Name pch_memory_register_name(std::uint32_t address) {
  constexpr std::uint32_t kDevice31Config = 0xE00F8000u, kPcrStart = 0xFD000000u;
  if (address >= kDevice31Config && address < kDevice31Config + 0x8000u)
    return pci_reg_name((address >> 12) & 7, address & 0xFFF);
  if (address >= kPcrStart && address < kPcrStart + 0x1000000u)
    return pcr_reg_name(address - kPcrStart);
  return {};
}

}  // namespace tarvik::sim
