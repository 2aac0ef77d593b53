// Adapts a Board to the host build's platform layer: each primitive the
// module calls becomes one cycle or CPU event on the board.
#ifndef TARVIK_SIM_BOARD_PLATFORM_H_
#define TARVIK_SIM_BOARD_PLATFORM_H_

#include "Board.h"
#include "Library/PlatformAccess/Host/HostPlatform.h"

namespace tarvik::sim {

class BoardPlatform final : public host::HostPlatform {
 public:
  explicit BoardPlatform(Board& board) : board_(board) {}
  std::uint32_t io_read(std::uint16_t port, unsigned width) override {
    return board_.io_read(port, width);
  }
  void io_write(std::uint16_t port, unsigned width, std::uint32_t value) override {
    board_.io_write(port, width, value);
  }
  std::uint32_t mem_read(std::uint32_t address, unsigned width) override {
    return board_.mem_read(address, width);
  }
  void mem_write(std::uint32_t address, unsigned width, std::uint32_t value) override {
    board_.mem_write(address, width, value);
  }
  std::uint32_t read_eflags() override { return board_.read_eflags(); }
  void disable_interrupts() override { board_.disable_interrupts(); }
  void enable_interrupts() override { board_.enable_interrupts(); }
  void read_idtr(std::uint16_t& limit, std::uintptr_t& base) override {
    auto [l, b] = board_.read_idtr();
    limit = l;
    base = static_cast<std::uintptr_t>(b);
  }

 private:
  Board& board_;
};

// Resets the module's three caches to their initial values, as a freshly
// loaded image has them.
void reset_host_module_caches();

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_BOARD_PLATFORM_H_
