// The delay port: nothing behind it; reads float high.
#include "devices/DelayPort.h"

namespace tarvik::sim {
namespace {

const Name& delay_name() {
  static const Name name{"delay"};
  return name;
}

}  // namespace

DelayPort::DelayPort() : Device(delay_name()) {}

std::uint32_t DelayPort::read(std::uint32_t, unsigned, Name& reg) {
  reg = delay_name();
  return 0xFF;
}

void DelayPort::write(std::uint32_t, unsigned, std::uint32_t, Name& reg) { reg = delay_name(); }

}  // namespace tarvik::sim
