// A logic analyzer's recording of the LPC bus as a capture: its samples go
// through the LPC decoder as they stream past, and each I/O or memory cycle
// becomes one 8-bit access, numbered by its place among the recording's
// cycles and timed by its START. Firmware, DMA and bus-master cycles are
// other agents' and are counted, not handed on.
#ifndef TARVIK_CAPTURE_RECORDING_CAPTURE_H_
#define TARVIK_CAPTURE_RECORDING_CAPTURE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/Capture.h"
#include "inputs/Diagnostics.h"
#include "lpc/Cycle.h"
#include "lpc/Recording.h"

namespace tarvik::capture {

// What a recording's first bytes say it is: a session file (a zip) or a VCD
// (text starting with `$`), raw samples when a sample rate or unit size is
// given, nothing for a capture of accesses. `path` "-" is standard input.
// The probe keeps the opened input, rewound, so that a pipe is read once:
// hand it on to read_recording_capture or CaptureReader::open.
struct RecordingProbe {
  RecordingProbe();
  ~RecordingProbe();
  RecordingProbe(RecordingProbe&&) noexcept;
  RecordingProbe& operator=(RecordingProbe&&) noexcept;

  std::optional<CaptureFormat> format;
  inputs::InputError error;  // set when the file cannot be read at all
  std::unique_ptr<CaptureSource> source;
  std::optional<std::uint64_t> plain_size;
  [[nodiscard]] bool failed() const { return !error.message.empty(); }
};
RecordingProbe probe_recording(const std::string& path, const lpc::RecordingOptions& options);

// A capture of accesses through the probe's input, or `path` opened anew
// when the probe did not open it.
std::unique_ptr<CaptureReader> open_probed_reader(RecordingProbe& probe, const std::string& path,
                                                  std::optional<CaptureFormat> format,
                                                  inputs::InputError& error);

// What the decoder made of the recording.
struct RecordingFacts {
  std::uint64_t samplerate_hz = 0;
  std::uint64_t samples = 0;
  std::uint64_t cycles = 0;    // every cycle decoded
  std::uint64_t accesses = 0;  // of those, handed on as accesses
  std::uint64_t unsound = 0;   // cycles with a problem besides an abort or a cut end
  std::uint64_t first_unsound = 0;
  std::string first_unsound_problem;
};

// A cycle's clocks as the decoder sampled them at LCLK's rising edges: a
// byte a clock, LAD[3:0] in bits 0-3 and LFRAME#'s level in bit 4, `lead`
// idle clocks before START first.
struct CycleClocks {
  std::vector<std::uint8_t> lines;
  unsigned lead = 0;
};

// Called for each access with the cycle it came from and its clocks.
using RecordingAccessFn =
    std::function<void(const CaptureAccess&, const lpc::Cycle&, const CycleClocks&)>;

// One cycle's wires as a picture takes them: its clocks, and its fields by
// name (START, CYCTYPE, ADDR, TAR, SYNC, DATA) with the clocks of each.
struct CycleWires {
  std::uint64_t line = 0;             // the cycle's number in the recording
  std::optional<std::uint64_t> t_ps;  // its START
  std::string title;                  // "io W8 0x025D <- 0xB2"
  CycleClocks clocks;
  std::vector<std::pair<std::string, unsigned>> fields;
  bool diverging = false;
};

// The clocks of the accesses a check may draw, kept as the recording
// streams past in one pool: some 40 bytes a cycle.
class WireStore {
 public:
  void add(const CaptureAccess& access, const CycleClocks& clocks);
  [[nodiscard]] std::size_t size() const { return index_.size(); }
  // The cycle at `line` (the diverging one) and up to `before` kept before
  // it; empty when `line` was not kept.
  [[nodiscard]] std::vector<CycleWires> around(std::uint64_t line, std::size_t before) const;

 private:
  struct Entry {
    std::uint64_t line = 0;
    std::uint64_t t_ps = 0;
    std::uint32_t address = 0;
    std::uint32_t offset = 0;  // into pool_
    std::uint8_t value = 0;
    std::uint8_t count = 0;
    std::uint8_t lead = 0;
    bool io = true;
    bool write = false;
    bool timed = false;
  };
  std::vector<Entry> index_;
  std::vector<std::uint8_t> pool_;
};

// Decodes the recording at `path` in `format` and hands each access to
// `take`. False with `error` set when the recording is refused: unreadable,
// its channels not found, too few samples a clock, or no LPC cycle in it.
// `warnings` gets the cycles whose problems make their access doubtful.
bool read_recording_capture(RecordingProbe& probe, const std::string& path, CaptureFormat format,
                            const lpc::RecordingOptions& options, const RecordingAccessFn& take,
                            RecordingFacts& facts, inputs::InputError& error,
                            std::vector<inputs::InputError>& warnings);

}  // namespace tarvik::capture

#endif  // TARVIK_CAPTURE_RECORDING_CAPTURE_H_
