// Decoded cycles as text (one line a cycle), JSON Lines or CSV.
//
// In JSON Lines a sound I/O or memory cycle is an "access" with the fields
// tarvik-sim's captures use (space, dir, width, address, value); every other
// cycle (firmware, DMA, bus master, a reserved START, or any cycle with a
// problem) is a "cycle", which a reader of accesses passes over. Both carry
// the cycle's time, kind, SYNC, waits, problems and its samples.
#ifndef TARVIK_LPC_CYCLEOUTPUT_H_
#define TARVIK_LPC_CYCLEOUTPUT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "lpc/Cycle.h"
#include "lpc/Decoder.h"

namespace tarvik::lpc {

enum class CycleFormat : std::uint8_t { Text, Json, Csv };

class CycleWriter : public CycleSink {
 public:
  // `samplerate_hz` turns sample numbers into times (0: no times).
  CycleWriter(std::ostream& out, CycleFormat format, std::uint64_t samplerate_hz);

  // Known only once the recording's stream has begun.
  void set_samplerate(std::uint64_t samplerate_hz) { samplerate_hz_ = samplerate_hz; }
  // Before the first cycle: the CSV header, or the text's column line;
  // nothing for JSON Lines.
  void cycle(const Cycle& cycle) override;

 private:
  void header();
  void text(const Cycle& cycle);
  void json(const Cycle& cycle);
  void csv(const Cycle& cycle);

  std::ostream& out_;
  CycleFormat format_;
  std::uint64_t samplerate_hz_;
  std::string line_;
  bool header_written_ = false;
};

// A sample's time in nanoseconds at `samplerate_hz`, to the picosecond and
// without trailing zeros ("1360", "41.667").
std::string sample_time_ns(std::uint64_t sample, std::uint64_t samplerate_hz);

// Whether a cycle reads as a plain access: an I/O or memory cycle, whole and
// without a problem.
bool is_plain_access(const Cycle& cycle);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_CYCLEOUTPUT_H_
