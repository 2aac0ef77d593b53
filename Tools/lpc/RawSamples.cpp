// Raw samples as `sigrok-cli -O binary` writes them: unitsize bytes a
// sample, nothing else. Read block by block, so a pipe from the analyzer
// streams through without being stored.
#include <string>

#include "lpc/Readers.h"

namespace tarvik::lpc {

bool read_raw(ByteSource& in, std::uint64_t samplerate_hz, unsigned unitsize, SampleSink& sink,
              RecordingError& error) {
  error = {};
  if (samplerate_hz == 0) {
    error = {in.name(), "raw samples need a sample rate above 0 (--samplerate)"};
    return false;
  }
  if (unitsize < 1 || unitsize > 8) {
    error = {in.name(), "raw samples need a unit size of 1 to 8 bytes (--unitsize), not " +
                            std::to_string(unitsize)};
    return false;
  }
  StreamInfo info;
  info.samplerate_hz = samplerate_hz;
  info.unitsize = unitsize;
  info.source = in.name();
  for (unsigned bit = 0; bit < unitsize * 8; ++bit) info.channels.push_back(std::to_string(bit));
  if (!sink.begin(info)) return true;

  for (;;) {
    const std::size_t whole = in.size() / unitsize;
    if (whole > 0) {
      if (!sink.samples(in.data(), whole)) return true;
      in.consume(whole * unitsize);
    }
    if (!in.refill()) break;
  }
  if (!in.error().empty()) {
    error = {in.name() + " at byte " + std::to_string(in.offset()), "read failed: " + in.error()};
    return false;
  }
  if (in.size() != 0) {
    error = {in.name() + " at byte " + std::to_string(in.offset()),
             "ends inside a sample: " + std::to_string(in.size()) + " of " +
                 std::to_string(unitsize) + " bytes"};
    return false;
  }
  sink.end();
  return true;
}

}  // namespace tarvik::lpc
