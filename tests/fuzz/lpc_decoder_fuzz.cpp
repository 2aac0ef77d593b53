// The LPC decoder on arbitrary samples (the programmer captures' wiring:
// LAD on bits 0-3, LCLK on 4, LFRAME# on 5). The same samples go through
// the sampler three ways: in chunks, as runs of repeated values (how a VCD
// arrives), and two bytes a sample (the general path); all three must give
// the same cycles. Every cycle must point inside the recording, follow the
// one before, hold only what the bus carried, and print in every format.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "lpc/CycleOutput.h"
#include "lpc/Decoder.h"

namespace {

using tarvik::fuzz::property_failed;
using tarvik::fuzz::require;
using namespace tarvik::lpc;

// Keeps a copy of each cycle in order of arrival, so that the lists from separate runs can be
// compared once their decoders are gone.
struct Collect : CycleSink {
  std::vector<Cycle> cycles;
  void cycle(const Cycle& c) override { cycles.push_back(c); }
};

struct Decoded {
  std::vector<Cycle> cycles;
  DecoderStats stats;
  bool refused = false;
};

// Sets only the clock and frame bits; the LAD lines stay as LpcSignals initialises them.
LpcSignals programmer_wiring() {
  LpcSignals s;
  s.lclk = 4;
  s.lframe = 5;
  return s;
}

enum class Feed { Chunks, Repeats, TwoBytes };

// Runs one fresh sampler and decoder over the samples. Only Feed::Chunks uses chunk, and there it
// must be above 0 or the loop would never advance; the other two ways may pass 0. A feeding call
// that returns false stops the feeding.
Decoded decode(const std::uint8_t* data, std::size_t size, Feed feed, std::size_t chunk) {
  Collect sink;
  Decoder decoder(sink);
  ClockSampler sampler(decoder, fixed_signals(programmer_wiring()));
  StreamInfo info;
  info.samplerate_hz = 24'000'000;
  info.unitsize = feed == Feed::TwoBytes ? 2 : 1;
  require(sampler.begin(info), "the sampler takes the wiring");
  bool going = true;
  switch (feed) {
    case Feed::Chunks:
      // The last chunk is cut to what is left: 10 samples with a chunk of 4 go in as 4, 4 and 2.
      for (std::size_t i = 0; i < size && going; i += chunk)
        going = sampler.samples(data + i, std::min(chunk, size - i));
      break;
    case Feed::Repeats:
      for (std::size_t i = 0; i < size && going;) {
        // Takes the longest run of equal bytes from i on, so 10 10 30 becomes repeat(0x10, 2) and
        // then repeat(0x30, 1). A run is at least 1 long, which keeps the loop moving.
        std::size_t run = 1;
        while (i + run < size && data[i + run] == data[i]) ++run;
        going = sampler.repeat(data[i], run);
        i += run;
      }
      break;
    case Feed::TwoBytes: {
      // The high byte carries other channels, changing at every sample.
      std::vector<std::uint8_t> wide(size * 2);
      for (std::size_t i = 0; i < size; ++i) {
        // The real sample goes in the low byte, so the wiring's bit numbers stay valid for the
        // wider unit. The high byte steps by 37 modulo 256 and so differs between neighbours.
        wide[2 * i] = data[i];
        wide[2 * i + 1] = static_cast<std::uint8_t>(i * 37);
      }
      // The count is in samples, not bytes: size, although wide holds twice as many bytes.
      going = sampler.samples(wide.data(), size);
      break;
    }
  }
  // The end is signalled only if no feeding call returned false. It has to come before the results
  // are collected, so that they include whatever the decoder does at the end of the stream.
  if (going) sampler.end();
  return {std::move(sink.cycles), decoder.stats(), decoder.refused()};
}

// What the bus carried for a cycle the decoder read whole and sound.
void check_sound(const Cycle& c) {
  // A cycle with a problem may be cut short or malformed, so none of the shape rules below apply
  // to it.
  if (c.problems != kProblemNone) return;
  switch (c.kind) {
    case CycleKind::Io:
    case CycleKind::Memory:
      // I/O addresses are 16 bits wide, hence 4 nibbles, and memory addresses 32 bits, hence 8.
      require(c.address_nibbles == (c.kind == CycleKind::Io ? 4 : 8),
              "a sound cycle has its whole address");
      require(c.data.size() == 1, "a sound I/O or memory cycle moves one byte");
      require(c.sync != Sync::None, "a sound cycle ends in a SYNC");
      break;
    case CycleKind::Firmware: {
      // Indexed by the MSIZE code, with 0 for a code that has no defined size: 4 means 16 bytes
      // and 7 means 128, while 3, 5 and 6 are undefined. The range test below must stay ahead of
      // the lookup.
      constexpr unsigned kBytes[] = {1, 2, 4, 0, 16, 0, 0, 128};
      require(c.msize < 8 && kBytes[c.msize] != 0, "a sound firmware cycle has a defined MSIZE");
      require(c.data.size() == kBytes[c.msize], "a sound firmware cycle moves MSIZE's bytes");
      require(c.address_nibbles == 7, "a sound firmware cycle has its whole address");
      break;
    }
    default:
      break;
  }
}

// Prints the same cycles in each format and counts the lines, so a stray newline inside a record
// shows up as a wrong count. Only JSON is also parsed.
void check_outputs(const std::vector<Cycle>& cycles) {
  for (CycleFormat format : {CycleFormat::Text, CycleFormat::Json, CycleFormat::Csv}) {
    std::ostringstream out;
    CycleWriter writer(out, format, 24'000'000);
    for (const Cycle& c : cycles) writer.cycle(c);
    std::istringstream lines(out.str());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      ++count;
      if (format != CycleFormat::Json) continue;
      // With exceptions turned off, a bad line comes back as a discarded value instead of
      // throwing.
      const auto object = nlohmann::json::parse(line, nullptr, false);
      require(!object.is_discarded(), "each JSON line is JSON");
      require(object.contains("space") && object.contains("dir") && object.contains("width") &&
                  object.contains("address") && object.contains("value") &&
                  object.contains("first_sample"),
              "each JSON line has the access fields and its samples");
      if (object["type"] == "access")
        require(object["value"].is_string() && !object.contains("problem"),
                "an access has a value and no problem");
    }
    // Text and CSV have one heading line, but only once there is a cycle to print: three cycles
    // make four lines there and three in JSON, and no cycles make none at all.
    const std::size_t header = format == CycleFormat::Json || cycles.empty() ? 0 : 1;
    require(count == cycles.size() + header, "one line a cycle");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the chunk size, 1 to 29 (a byte of 30 gives 2), and is not a sample.
  const std::size_t chunk = 1 + data[0] % 29;
  const std::uint8_t* samples = data + 1;
  const std::size_t n = size - 1;

  const Decoded chunks = decode(samples, n, Feed::Chunks, chunk);
  const Decoded repeats = decode(samples, n, Feed::Repeats, 0);
  const Decoded wide = decode(samples, n, Feed::TwoBytes, 0);

  // Counts LCLK's rising edges (bit 4, mask 0x10) independently of the decoder. The first sample
  // has no predecessor, so starting high is no edge: 00 10 10 00 10 has two.
  std::uint64_t rises = 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((samples[i] & 0x10) != 0 && (samples[i - 1] & 0x10) == 0) ++rises;

  // The chunked run is the reference for the other two. Once all agree, the checks further down
  // need to look at chunks alone. The sizes are compared first because the loop indexes both lists
  // with i.
  for (const Decoded* other : {&repeats, &wide}) {
    require(other->refused == chunks.refused, "every way of feeding refuses alike");
    require(other->cycles.size() == chunks.cycles.size(), "every way gives as many cycles");
    for (std::size_t i = 0; i < chunks.cycles.size(); ++i) {
      const Cycle& a = chunks.cycles[i];
      const Cycle& b = other->cycles[i];
      require(a.first_sample == b.first_sample && a.last_sample == b.last_sample &&
                  a.kind == b.kind && a.dir == b.dir && a.address == b.address &&
                  a.data == b.data && a.sync == b.sync && a.waits == b.waits &&
                  a.problems == b.problems,
              "every way gives the same cycles");
    }
  }

  if (chunks.refused) {
    require(chunks.cycles.empty(), "a refused recording gives no cycle");
    require(chunks.stats.median_period < Decoder::kMinSamplesPerPeriod,
            "only too few samples a clock refuse a recording");
    return 0;
  }
  require(chunks.stats.clocks == rises, "every rising edge of LCLK is a clock");
  require(chunks.stats.cycles == chunks.cycles.size(), "the stats count the cycles given");
  std::uint64_t problems = 0;
  for (std::size_t i = 0; i < chunks.cycles.size(); ++i) {
    const Cycle& c = chunks.cycles[i];
    // last_sample is inclusive, hence the strict comparison with n here and with the next cycle's
    // start below: after a cycle ending at sample 40, the next may start at 41 at the earliest.
    require(c.first_sample <= c.last_sample && c.last_sample < n,
            "a cycle's samples are inside the recording");
    if (i > 0) require(c.first_sample > chunks.cycles[i - 1].last_sample, "cycles do not overlap");
    require(c.data.size() <= 128, "no cycle moves more than 128 bytes");
    // A cycle counts once, however many problems it has.
    if (c.problems != kProblemNone) ++problems;
    check_sound(c);
  }
  require(problems == chunks.stats.cycles_with_problems, "the stats count the problems");
  check_outputs(chunks.cycles);
  return 0;
}
