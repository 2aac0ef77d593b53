// The LPC memory window as sparse bytes that read zero until written.
#include "devices/LpcMemoryWindow.h"

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: the window names every cycle.
struct FixedNames {
  Name lpc_mem{"lpc-mem"};
  Name memory{"memory"};
};

const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

}  // namespace

LpcMemoryWindow::LpcMemoryWindow() : Device(fixed().lpc_mem) {}

std::uint32_t LpcMemoryWindow::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = fixed().memory;
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    auto it = bytes_.find(offset + i);
    value |= std::uint32_t{it == bytes_.end() ? std::uint8_t{0} : it->second} << (8 * i);
  }
  return value;
}

void LpcMemoryWindow::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = fixed().memory;
  for (unsigned i = 0; i < width / 8; ++i)
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace tarvik::sim
