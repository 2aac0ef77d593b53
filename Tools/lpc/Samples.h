// A logic analyzer's recording as a stream of samples, the way readers hand it
// on: a sample is `unitsize` little-endian bytes, bit N being channel N. Readers
// push it into a SampleSink chunk by chunk, so a recording of any length costs
// the same memory; a sink never learns which file format it came from.
#ifndef TARVIK_LPC_SAMPLES_H_
#define TARVIK_LPC_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::lpc {

// What a reader knows of a recording before its first sample.
struct StreamInfo {
  // Samples per second. A change-by-change format (VCD) counts one sample per
  // unit of its timescale, so a sample index is always a time.
  std::uint64_t samplerate_hz = 0;
  // Bytes a sample, 1 to 8.
  unsigned unitsize = 1;
  // The channel names by bit: channels[N] is bit N of a sample.
  std::vector<std::string> channels;
  // The file the samples come from ("-" for standard input), for messages.
  std::string source;
};

// Takes a recording's samples in order. Each call continues where the last
// one stopped; a false return asks the reader to stop early.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual bool begin(const StreamInfo& info) = 0;
  // `count` consecutive samples, info.unitsize bytes each.
  virtual bool samples(const std::uint8_t* data, std::size_t count) = 0;
  // `count` consecutive samples that all equal `value` (bit N = channel N):
  // how a change-by-change reader passes the long stretches between changes.
  virtual bool repeat(std::uint64_t value, std::uint64_t count) = 0;
  // After the last sample, when the reader reached the recording's end.
  virtual void end() = 0;
};

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_SAMPLES_H_
