// Raw samples as `sigrok-cli -O binary` writes them: unitsize bytes a
// sample, after the META lines it may start with. Read block by block, so a pipe from the analyzer
// streams through without being stored.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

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
  // sigrok-cli's binary output opens with a text line "META samplerate: N"
  // when its input announces the rate (a VCD, a device): taken as such, it
  // would shift every sample after it. The rate it gives must be the one
  // the user gave.
  std::string announced;
  for (;;) {
    while (in.size() < 5 && in.refill()) {
    }
    if (in.size() < 5 || std::memcmp(in.data(), "META ", 5) != 0) break;
    constexpr std::size_t kMostMeta = 256;
    const std::uint8_t* end = nullptr;
    for (;;) {
      end = static_cast<const std::uint8_t*>(
          std::memchr(in.data(), '\n', std::min(in.size(), kMostMeta)));
      if (end != nullptr || in.size() >= kMostMeta || !in.refill()) break;
    }
    if (end == nullptr) {
      error = {in.name() + " at byte " + std::to_string(in.offset()),
               "a META line that does not end within " + std::to_string(kMostMeta) + " bytes"};
      return false;
    }
    const std::string line(reinterpret_cast<const char*>(in.data()),
                           static_cast<std::size_t>(end - in.data()));
    constexpr std::string_view kRate = "META samplerate: ";
    if (line.starts_with(kRate)) announced = line.substr(kRate.size());
    in.consume(line.size() + 1);
  }
  if (!announced.empty() && announced != std::to_string(samplerate_hz)) {
    error = {in.name(), "its META line says samplerate " + announced + ", but --samplerate is " +
                            std::to_string(samplerate_hz)};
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
