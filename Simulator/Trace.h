// The board's one ordered record of everything the module did to it.
#ifndef TARVIK_SIM_TRACE_H_
#define TARVIK_SIM_TRACE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::sim {

// Io and Mem are bus cycles. Cpu records the processor state the module
// touches (pushfd, cli, sti, sidt); Pei records calls into the PEI Foundation.
enum class Space : std::uint8_t { Io, Mem, Cpu, Pei };
enum class Dir : std::uint8_t { Read, Write, Event };

struct Access {
  std::uint64_t seq = 0;
  Space space = Space::Io;
  Dir dir = Dir::Read;
  std::uint8_t width = 0;  // bits: 8, 16 or 32; 0 for events
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::string device;    // which device took it ("unclaimed" when none did)
  std::string reg;       // the register, or what the event was
  bool dropped = false;  // a write the board ignored after a power cut

  // Equal as the hardware saw it; the sequence number is not compared.
  [[nodiscard]] bool same_as(const Access& other) const;
};

using Trace = std::vector<Access>;

std::string_view to_string(Space space);

// "0x" and the value in upper-case hex, at least `digits` digits.
std::string hex(std::uint64_t value, int digits = 1);

// The bits a `width`-bit access carries.
constexpr std::uint32_t width_mask(unsigned width) {
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}
std::string_view to_string(Dir dir);

// "#12 io  W8  0x0072 = 0xF8  rtc CMOS index" and the like.
std::string describe(const Access& access);

[[nodiscard]] inline bool is_bus(const Access& access) {
  return access.space == Space::Io || access.space == Space::Mem;
}

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_TRACE_H_
