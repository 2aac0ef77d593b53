// The board controller, a Super I/O-style chip with logical devices behind
// an index/data configuration pair.
#ifndef TARVIK_SIM_DEVICES_BOARD_CONTROLLER_H_
#define TARVIK_SIM_DEVICES_BOARD_CONTROLLER_H_

#include <cstdint>
#include <map>
#include <utility>

#include "BoardConfig.h"
#include "devices/Device.h"

namespace tarvik::sim {

// The board controller's configuration pair: index 0x25E, data 0x25F.
// Register 0x07 selects the logical device; bit 0 of 0x30 activates it.
class BoardController final : public Device {
 public:
  explicit BoardController(const BoardConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  [[nodiscard]] std::uint8_t reg(std::uint8_t device, std::uint8_t index) const;
  [[nodiscard]] std::uint8_t selected() const { return selected_; }

 private:
  [[nodiscard]] Name name_of(std::uint8_t index) const;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> regs_;
  std::uint8_t index_ = 0;
  std::uint8_t selected_ = 0;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_BOARD_CONTROLLER_H_
