// A block of byte registers that some boards have behind an LPC generic I/O
// window, at a base and length the board's settings give.
#ifndef TARVIK_SIM_DEVICES_LPC_REGISTER_DEVICE_H_
#define TARVIK_SIM_DEVICES_LPC_REGISTER_DEVICE_H_

#include <cstdint>
#include <vector>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// A block of byte registers on the LPC bus; the board routes a cycle here
// only while a generic I/O window passes its port on.
class LpcRegisterDevice final : public Device {
 public:
  explicit LpcRegisterDevice(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  // True when the block has the port (the config may leave it absent).
  [[nodiscard]] bool claims(std::uint16_t port) const;
  [[nodiscard]] std::uint16_t base() const { return base_; }

 private:
  std::uint16_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_LPC_REGISTER_DEVICE_H_
