// Port 0xED, the one the firmware writes to wait a bus cycle.
#ifndef TARVIK_SIM_DEVICES_DELAY_PORT_H_
#define TARVIK_SIM_DEVICES_DELAY_PORT_H_

#include <cstdint>

#include "devices/Device.h"

namespace tarvik::sim {

// Port 0xED: writes go nowhere and cost a bus cycle.
class DelayPort final : public Device {
 public:
  DelayPort();
  std::uint32_t read(std::uint32_t, unsigned, Name& reg) override;
  void write(std::uint32_t, unsigned, std::uint32_t, Name& reg) override;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_DELAY_PORT_H_
