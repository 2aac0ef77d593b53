// What answers behind the LPC generic memory window.
#ifndef TARVIK_SIM_DEVICES_LPC_MEMORY_WINDOW_H_
#define TARVIK_SIM_DEVICES_LPC_MEMORY_WINDOW_H_

#include <cstdint>
#include <unordered_map>

#include "devices/Device.h"

namespace tarvik::sim {

// Whatever answers in the LPC generic memory window: plain memory.
class LpcMemoryWindow final : public Device {
 public:
  LpcMemoryWindow();
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> bytes_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_LPC_MEMORY_WINDOW_H_
