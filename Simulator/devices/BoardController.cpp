// The board controller's registers, per logical device, as the board's
// settings give them at power-on; registers nobody set read zero.
#include "devices/BoardController.h"

#include <unordered_map>

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: the controller names every
// cycle.
struct FixedNames {
  Name board_ctl{"board-ctl"};
  Name config_index{"config index"};
  Name logical_device_select{"logical device select"};
};

const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

}  // namespace

BoardController::BoardController(const BoardConfig& config)
    : Device(fixed().board_ctl), regs_(config.board_ctl_init) {}

Name BoardController::name_of(std::uint8_t index) const {
  if (index == 0x07) return fixed().logical_device_select;
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, std::uint32_t{selected_} << 8 | index,
                     [&] { return "LDN " + hex(selected_, 2) + " reg " + hex(index, 2); });
}

std::uint8_t BoardController::reg(std::uint8_t device, std::uint8_t index) const {
  auto it = regs_.find({device, index});
  return it == regs_.end() ? 0x00 : it->second;
}

std::uint32_t BoardController::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().config_index;
    return index_;
  }
  reg = name_of(index_);
  if (index_ == 0x07) return selected_;
  return this->reg(selected_, index_);
}

void BoardController::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  const auto byte = static_cast<std::uint8_t>(value);
  if (offset == 0) {
    reg = fixed().config_index;
    index_ = byte;
    return;
  }
  reg = name_of(index_);
  if (index_ == 0x07) {
    selected_ = byte;
    return;
  }
  regs_[{selected_, index_}] = byte;
}

}  // namespace tarvik::sim
