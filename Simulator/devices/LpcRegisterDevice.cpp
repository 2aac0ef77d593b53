// The LPC register block: plain bytes, filled at power-on with the value the
// board's settings give.
#include "devices/LpcRegisterDevice.h"

#include <unordered_map>

namespace tarvik::sim {
namespace {

const Name& lpc_regs_name() {
  static const Name name{"lpc-regs"};
  return name;
}

}  // namespace

LpcRegisterDevice::LpcRegisterDevice(const BoardConfig& config) : Device(lpc_regs_name()) {
  if (!config.lpc_regs) return;
  base_ = config.lpc_regs->base;
  bytes_.assign(config.lpc_regs->length, config.lpc_regs->fill);
}

bool LpcRegisterDevice::claims(std::uint16_t port) const {
  return port >= base_ && std::uint32_t{port} < std::uint32_t{base_} + bytes_.size();
}

// A wide access that runs past the block's end reads all ones there and
// writes nothing there, as on an ISA-style bus.
namespace {
Name lpc_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return "reg " + hex(offset, 2); });
}
}  // namespace

std::uint32_t LpcRegisterDevice::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = lpc_reg_name(offset);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    const std::uint32_t byte = offset + i < bytes_.size() ? bytes_[offset + i] : 0xFFu;
    value |= byte << (8 * i);
  }
  return value;
}

void LpcRegisterDevice::write(std::uint32_t offset, unsigned width, std::uint32_t value,
                              Name& reg) {
  reg = lpc_reg_name(offset);
  for (unsigned i = 0; i < width / 8; ++i) {
    if (offset + i < bytes_.size())
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace tarvik::sim
