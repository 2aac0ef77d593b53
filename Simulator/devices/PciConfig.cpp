// Device 31's configuration registers, with the identification the board's
// settings give them, and the mechanism #1 ports that translate a latched
// address into an offset in the memory-mapped range.
#include "devices/PciConfig.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: devices name every cycle.
struct FixedNames {
  Name pci{"pci"};
  Name pci_cf8{"pci-cf8"};
  Name absent_function{"absent function"};
  Name config_address{"config address"};
  Name config_data_disabled{"config data (disabled)"};
};

const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

constexpr std::uint32_t kDevice31 = 31;

std::string make_pci_reg_name(unsigned function, std::uint32_t reg) {
  if (function == 0) {
    // Clearing the low two bits lets an access to one byte or word of a register carry the whole
    // register's name: 0x86 becomes 0x84 and is named as decode 0. Only the first dword is split,
    // where bit 1 tells the device ID at 0x02 from the vendor ID at 0x00.
    switch (reg & ~3u) {
      case 0x00:
        return (reg & 2) ? "LPC device ID" : "LPC vendor ID";
      case 0x84:
      case 0x88:
      case 0x8C:
      case 0x90:
        return "LPC generic I/O decode " + std::to_string((reg - 0x84) / 4);
      case 0x98:
        return "LPC generic memory range";
      case 0xA4:
        return "LPC config 0xA4";
      default:
        break;
    }
  }
  if (function == 2 && (reg & ~3u) == 0x40) return "ACPI base";
  return "00:1f." + std::to_string(function) + " [" + hex(reg, 3) + "]";
}

}  // namespace

Name pci_reg_name(unsigned function, std::uint32_t reg) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  // The register takes the low 12 bits of the key and the function sits above them, so register
  // 0x40 of function 2 is cached as 0x2040 and cannot collide with 0x40 of function 0. This relies
  // on callers passing a register below 0x1000.
  return cached_name(names, function << 12 | reg, [&] { return make_pci_reg_name(function, reg); });
}

PciConfigSpace::PciConfigSpace(const BoardConfig& config) : Device(fixed().pci) {
  // The byte arrays start zeroed, so a register not set here reads zero until it is written. The
  // identification is stored straight into the bytes because write() drops anything that starts
  // below 0x04.
  auto& lpc = functions_[slot(0)].bytes;
  store_le(lpc, 0x00, 16, 0x8086);
  store_le(lpc, 0x02, 16, config.lpc_device_id);
  for (unsigned i = 0; i < 4; ++i) store_le(lpc, 0x84 + 4 * i, 32, config.lpc_gen_io[i]);
  store_le(lpc, 0x98, 32, config.lpc_gen_mem);
  store_le(lpc, 0xA4, 16, config.lpc_reg_a4);
  auto& pmc = functions_[slot(2)].bytes;
  store_le(pmc, 0x00, 16, 0x8086);
  store_le(pmc, 0x02, 16, 0xA121);
  store_le(pmc, 0x40, 32, config.acpi_base_reg);
}

PciConfigSpace::Function* PciConfigSpace::find(std::uint32_t offset) {
  // Offset within the memory-mapped range: bus 27:20, device 19:15,
  // function 14:12, register 11:0.
  const std::uint32_t bus = offset >> 20;
  // For example, offset 0xFA040 splits into bus 0, device 31, function 2, register 0x040. The bus
  // is not masked, so stray bits above it also make the lookup fail.
  const std::uint32_t device = (offset >> 15) & 31;
  const std::uint32_t function = (offset >> 12) & 7;
  // The slot is checked before it is used as an index, since it is -1 for every function but 0 and
  // 2.
  if (bus != 0 || device != kDevice31 || slot(function) < 0) return nullptr;
  return &functions_[slot(function)];
}

std::uint32_t PciConfigSpace::read(std::uint32_t offset, unsigned width, Name& reg) {
  Function* function = find(offset);
  const std::uint32_t r = offset & 0xFFF;
  if (function == nullptr) {
    reg = fixed().absent_function;
    return width_mask(width);
  }
  reg = pci_reg_name((offset >> 12) & 7, r);
  // load_le does no bounds check, so the whole access has to fit here: 32 bits at 0xFFC end
  // exactly at 4096 and pass, while at 0xFFE they would end at 4098 and read all ones.
  if (r + width / 8 > function->bytes.size()) return width_mask(width);
  return load_le(function->bytes, r, width);
}

void PciConfigSpace::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  Function* function = find(offset);
  const std::uint32_t r = offset & 0xFFF;
  if (function == nullptr) {
    reg = fixed().absent_function;
    return;
  }
  // The name is set before the checks below, so a write that gets dropped still reports which
  // register it aimed at.
  reg = pci_reg_name((offset >> 12) & 7, r);
  // The identification registers are read-only.
  if (r < 0x04 || r + width / 8 > function->bytes.size()) return;
  store_le(function->bytes, r, width, value);
}

// Reads a register without a bus cycle or a name. The mask rounds down to a dword, so 0x42 reads
// 0x40, and keeps the four-byte copy inside the array. An absent function gives 0 here, not the
// all ones that read() returns.
std::uint32_t PciConfigSpace::peek32(unsigned function, unsigned reg) const {
  if (slot(function) < 0) return 0;
  std::uint32_t value = 0;  // little-endian, as the host
  std::memcpy(&value, functions_[slot(function)].bytes.data() + (reg & 0xFFC), sizeof value);
  return value;
}

PciLegacyPorts::PciLegacyPorts(PciConfigSpace& space) : Device(fixed().pci_cf8), space_(space) {}

// Mechanism #1: bit 31 enables, bus 23:16, device 15:11, function 10:8,
// register 7:2. A data cycle with the enable bit clear reads all ones.
std::uint32_t PciLegacyPorts::read(std::uint32_t offset, unsigned width, Name& reg) {
  if (offset < 4) {
    reg = fixed().config_address;
    return address_;
  }
  if ((address_ & 0x80000000u) == 0) {
    reg = fixed().config_data_disabled;
    return width_mask(width);
  }
  // Rebuilds the memory-mapped offset from the latch: 0x8000FA40 gives 0xFA040, and a cycle at
  // port offset 6 adds 2 to make 0xFA042. The latch's low two bits are masked off, so the byte
  // within the dword comes from the port alone.
  const std::uint32_t ecam = ((address_ >> 16) & 0xFF) << 20 | ((address_ >> 11) & 31) << 15 |
                             ((address_ >> 8) & 7) << 12 | (address_ & 0xFC) | (offset - 4);
  return space_.read(ecam, width, reg);
}

void PciLegacyPorts::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  if (offset < 4) {
    reg = fixed().config_address;
    // Only a full 32-bit write at offset 0 changes the latch; narrower or shifted ones are named
    // but leave the selected address as it was.
    if (offset == 0 && width == 32) address_ = value;
    return;
  }
  if ((address_ & 0x80000000u) == 0) {
    reg = fixed().config_data_disabled;
    return;
  }
  const std::uint32_t ecam = ((address_ >> 16) & 0xFF) << 20 | ((address_ >> 11) & 31) << 15 |
                             ((address_ >> 8) & 7) << 12 | (address_ & 0xFC) | (offset - 4);
  space_.write(ecam, width, value, reg);
}

}  // namespace tarvik::sim
