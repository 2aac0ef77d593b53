// One LPC bus cycle, as the decoder reads it off the wires and as the
// waveform writer puts it on them (Intel's LPC Interface, revision 1.1). The
// fields follow the cycle's frames: START, CYCTYPE + DIR (or the firmware
// cycle's IDSEL and MSIZE), ADDR, DATA, the turnarounds and SYNC.
#ifndef TARVIK_LPC_CYCLE_H_
#define TARVIK_LPC_CYCLE_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvik::lpc {

// What START and CYCTYPE make of a cycle.
enum class CycleKind : std::uint8_t {
  Io,         // START 0000, CYCTYPE 00x
  Memory,     // START 0000, CYCTYPE 01x
  Dma,        // START 0000, CYCTYPE 10x
  BusMaster,  // START 0010 or 0011: a bus master's grant
  Firmware,   // START 1101 (read) or 1110 (write)
  Other,      // any other START (reserved values, 1111 outside a cycle)
};

enum class Direction : std::uint8_t { Read, Write };

// SYNC's final value; waits before it are counted apart.
enum class Sync : std::uint8_t {
  Ready,      // 0000
  ReadyMore,  // 1001: DMA, more data follows
  Error,      // 1010
  Reserved,   // any value LPC 1.1 does not define
  None,       // the cycle ended before a final SYNC
};

// What went wrong with a cycle, as bits; a cycle without problems is one the
// decoder read whole and sound.
enum Problem : std::uint32_t {
  kProblemNone = 0,
  kProblemTurnaround = 1u << 0,    // a turnaround clock not 1111
  kProblemReservedType = 1u << 1,  // CYCTYPE 11x, or a reserved DIR/size bit
  kProblemReservedSync = 1u << 2,  // a SYNC value LPC 1.1 does not define
  kProblemAborted = 1u << 3,       // LFRAME# went low inside the cycle
  kProblemCutShort = 1u << 4,      // the recording ended inside the cycle
  kProblemClockGap = 1u << 5,      // a clock period over twice the median: an edge may be lost
  kProblemSyncTimeout = 1u << 6,   // more waits than the decoder follows
  // A START value LPC 1.1 reserves.
  kProblemReservedStart = 1u << 7,
};

struct Cycle {
  // The sample of the START clock's rising edge, and the last sample of the
  // cycle's last clock: the stretch of the recording the cycle came from.
  std::uint64_t first_sample = 0;
  std::uint64_t last_sample = 0;
  CycleKind kind = CycleKind::Other;
  Direction dir = Direction::Read;
  std::uint8_t start = 0;    // the START nibble
  std::uint8_t cyctype = 0;  // CYCTYPE + DIR nibble (I/O, memory, DMA)
  // I/O: 16 bits; memory: 32 bits; firmware: 28 bits.
  std::uint32_t address = 0;
  // The address nibbles the bus carried: fewer than the field's 4, 8 or 7
  // when the cycle broke off inside it (the decoder's count; the writer
  // draws the whole field whatever this says).
  std::uint8_t address_nibbles = 0;
  // Firmware cycles: the device IDSEL and the MSIZE nibble.
  std::uint8_t idsel = 0;
  std::uint8_t msize = 0;
  // DMA: the channel and the SIZE field.
  std::uint8_t channel = 0;
  std::uint8_t size = 0;
  // The data bytes in bus order (low byte first). I/O and memory cycles
  // carry one; firmware cycles 1, 2, 4, 16 or 128.
  std::vector<std::uint8_t> data;
  Sync sync = Sync::None;
  std::uint32_t waits = 0;  // SYNC wait clocks (0101 or 0110) before the final value
  bool long_wait = false;   // any of them 0110
  std::uint32_t problems = kProblemNone;

  // Bits of data: 8 per byte.
  [[nodiscard]] unsigned width_bits() const { return static_cast<unsigned>(data.size()) * 8; }
};

// "io", "memory", "dma", "bus-master", "firmware", "other".
std::string_view to_string(CycleKind kind);
// "ready", "ready-more", "error", "reserved", "none".
std::string_view to_string(Sync sync);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_CYCLE_H_
