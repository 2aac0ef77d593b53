// Whole recordings decoded from their files: the real captures to the ground
// truth measured on them (tests/data/lpc/README.md), and waveforms the
// project's writer draws, through every file format, back to the cycles
// drawn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lpc/CycleList.h"
#include "lpc/Decoder.h"
#include "lpc/Recording.h"
#include "lpc/Waveform.h"

namespace tarvik::lpc {
namespace {

const std::string kData = TARVIK_LPC_DATA;

// Cycles are appended in the order they are reported, so the comparisons below check their order
// as well as their contents.
struct Collect : CycleSink {
  std::vector<Cycle> cycles;
  void cycle(const Cycle& c) override { cycles.push_back(c); }
};

struct Decoded {
  std::vector<Cycle> cycles;
  DecoderStats stats;
  std::string error;  // empty when read whole and decoded
};

// Samples flow from the reader to the sampler, from there to the decoder and at last to the sink,
// so the objects are built in the opposite order. The error checks run from general to specific
// and a later one overwrites an earlier one: a decoder's refusal replaces a channel error, which
// replaces the reader's own message.
Decoded decode_file(const std::string& path, const RecordingOptions& options) {
  Decoded out;
  Collect sink;
  Decoder decoder(sink);
  ClockSampler sampler(decoder, signals_by_mapping(options.channels));
  RecordingError error;
  if (!read_recording(path, options, sampler, error))
    out.error = error.where + ": " + error.message;
  if (!sampler.channel_error().empty()) out.error = sampler.channel_error();
  if (decoder.refused()) out.error = decoder.refusal();
  // A reader may report success without the sampler having seen the end. This check comes last and
  // only fills an empty error, so it cannot hide a more exact reason.
  if (out.error.empty() && !sampler.ended()) out.error = "stopped before the end";
  // The cycles are handed over even when an error was recorded, so callers have to look at `error`
  // before they trust the list.
  out.cycles = std::move(sink.cycles);
  out.stats = decoder.stats();
  return out;
}

// A cycle as the tests compare it: the cycle-list line the writer reads,
// then its problems. The decoder names a DMA cycle and its channel and
// follows it no further.
std::string key(const Cycle& c) {
  // Only the low three bits of the channel are shown, giving 0 to 7, and the data is dropped. A
  // drawn "dma write 2 0x12" therefore becomes "dma write 2", and the decoded cycle has to give
  // the same text.
  std::string line = c.kind == CycleKind::Dma
                         ? std::string("dma ") + (c.dir == Direction::Write ? "write " : "read ") +
                               std::to_string(c.channel & 0x7)
                         : describe(c);
  const std::string problems = problem_names(c.problems);
  return problems.empty() ? line : line + " [" + problems + "]";
}

// Comparing text instead of `Cycle` objects makes a failed expectation print readable cycle lines.
std::vector<std::string> keys(const std::vector<Cycle>& cycles) {
  std::vector<std::string> out;
  for (const Cycle& c : cycles) out.push_back(key(c));
  return out;
}

// ---- the real captures ---------------------------------------------------------

TEST(RealCaptureCycles, ShortCapturesDecodeToTheirGroundTruth) {
  struct Case {
    const char* file;
    std::vector<std::string> cycles;
  } cases[] = {
      // The PCH at 200 MHz: one I/O write, SYNC ready with no wait.
      {"pch-io-write.sr", {"io write 0x002E 0x55"}},
      // The flash chip's maker and device IDs, sampled at 24 MHz.
      {"flash-programmer-id.sr", {"memory read 0xFFBC0000 0xBF", "memory read 0xFFBC0001 0x5B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Empty options carry no channel mapping, so the signals have to be found by the channel names
    // stored in these two captures.
    const Decoded run = decode_file(kData + "/" + c.file, {});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(keys(run.cycles), c.cycles);
  }
}

// Every cycle of the programmer's session: 27,490 memory cycles, SYNC
// ready with no wait, the ID reads first, and the writes all in
// byte-program sequences. Its clock loses pulses between samples, so a
// decoder that does not start afresh at each START finds half as many.
TEST(RealCaptureCycles, ProgrammerSessionDecodesEveryCycle) {
  RecordingOptions options;
  // The channels of this capture are named only by the numbers 0 to 7, which say nothing about the
  // signals, so a mapping is required.
  options.channels = "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3";
  const Decoded run = decode_file(kData + "/flash-programmer.sr", options);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.cycles.size(), 27'490U);
  ASSERT_GE(run.cycles.size(), 2U);
  EXPECT_EQ(key(run.cycles[0]), "memory read 0xFFBC0000 0xBF");
  EXPECT_EQ(key(run.cycles[1]), "memory read 0xFFBC0001 0x5B");
  std::size_t reads = 0;
  // These pointers refer to elements of `run.cycles`. They stay valid because `run` is const and
  // its vector is never resized.
  std::vector<const Cycle*> writes;
  for (const Cycle& c : run.cycles) {
    // ASSERT ends the test at the first odd cycle instead of printing thousands of failures. The
    // check for exactly one data byte also guards the later reads of `data[0]`.
    ASSERT_EQ(c.kind, CycleKind::Memory) << key(c);
    ASSERT_EQ(c.sync, Sync::Ready) << key(c);
    ASSERT_EQ(c.waits, 0U) << key(c);
    ASSERT_EQ(c.problems, kProblemNone) << key(c);
    ASSERT_EQ(c.data.size(), 1U) << key(c);
    if (c.dir == Direction::Read) {
      ++reads;
    } else {
      writes.push_back(&c);
    }
  }
  EXPECT_EQ(reads, 11'918U);
  ASSERT_EQ(writes.size(), 15'572U);
  // 0x5555 <- 0xAA, 0x2AAA <- 0x55, 0x5555 <- 0xA0 at offsets within the
  // chip, then the byte itself.
  std::size_t sequences = 0;
  // Writes are taken in groups of four: three are compared with the unlock table and the fourth,
  // the programmed byte, may hold anything. With 15,572 writes this gives 3,893 groups and no
  // remainder.
  for (std::size_t i = 0; i + 4 <= writes.size(); i += 4) {
    const struct {
      std::uint32_t offset;
      std::uint8_t data;
    } unlock[] = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}};
    bool sound = true;
    for (std::size_t k = 0; k < 3; ++k) {
      // The mask keeps the low 16 bits, so the base at which the chip is mapped does not matter:
      // 0xFFBC5555 counts as offset 0x5555.
      sound = sound && (writes[i + k]->address & 0xFFFF) == unlock[k].offset &&
              writes[i + k]->data[0] == unlock[k].data;
    }
    EXPECT_TRUE(sound) << "write " << i << ": " << key(*writes[i]);
    if (sound) ++sequences;
  }
  EXPECT_EQ(sequences, 3'893U);
}

// ---- drawn, written, read back and decoded -------------------------------------

enum class FileKind { Session, VcdScalars, VcdVector, Raw };

// The rows below fill this struct by position, so the order of the members matters. A row that
// sets a late member must spell out the ones before it.
struct RoundTrip {
  const char* name;
  std::vector<std::string> cycles;
  std::function<void(WaveOptions&)> options;
  FileKind file = FileKind::Session;
  std::uint64_t vcd_timescale_ps = 1;
  // Other agents' cycles after every this many (0: none).
  unsigned other_agents_every = 0;
  // The recording stops this many clocks after the last cycle's START.
  unsigned cut_after_clocks = 0;
  // The cycles decoded, when they are not the ones drawn.
  std::vector<std::string> expect = {};
};

const std::vector<std::string> kMixed = {
    "io write 0x2E 0x55",
    "io read 0x3FD 0x60 waits=3",
    "io read 0x25D 0x01 waits=2 long",
    "memory read 0xFFBC0000 0xBF",
    "memory write 0xFEFF0010 0xA5 sync=error",
    "firmware read 0xFFF7000 0x11,0x22,0x33,0x44 idsel=3",
    "firmware write 0x0000012 0x9C",
    "firmware read 0x0001000 0x01,0x02 waits=1",
    "dma write 2 0x12",
    "io write 0x80 0x00 idle=0",
};

// Each row changes one aspect of the drawing or of the file format. Most reuse the same cycle
// list, so a failure points at that aspect and not at the cycles.
std::vector<RoundTrip> round_trips() {
  const auto named = [](WaveOptions& o) {
    o.channel_names = {"LAD0", "LAD1", "LAD2", "LAD3", "LCLK", "LFRAME#"};
  };
  std::vector<RoundTrip> t;
  t.push_back({"33 MHz at 1 GHz, session file", kMixed, named});
  t.push_back({"33 MHz at 100 MHz, 3 samples a clock", kMixed, [&](WaveOptions& o) {
                 named(o);
                 o.samplerate_hz = 100'000'000;
                 o.drive_ns = 12;
               }});
  // A 4 MHz clock has a period of 250 ns and samples at 24 MHz lie about 41.7 ns apart. That
  // leaves about six samples a clock, and a jitter setting of 40 ns is nearly one whole sample.
  t.push_back({"a 4 MHz jittery clock at 24 MHz", kMixed, [&](WaveOptions& o) {
                 named(o);
                 o.samplerate_hz = 24'000'000;
                 o.lclk_hz = 4e6;
                 o.drive_ns = 60;
                 o.jitter_ns = 40;
                 o.seed = 7;
               }});
  // Samples are 5 ns apart here, while the skews run from -1 to 3 ns. The channels therefore
  // differ by at most 4 ns, which is less than one sample.
  t.push_back({"probe skew at 200 MHz", kMixed, [&](WaveOptions& o) {
                 named(o);
                 o.samplerate_hz = 200'000'000;
                 o.drive_ns = 11;
                 o.skew_ns = {-1, 2, 0, 3, -1, 1};
               }});
  t.push_back({"jitter and skew, VCD at 1 ps, LAD a vector", kMixed,
               [](WaveOptions& o) {
                 o.jitter_ns = 3;
                 o.skew_ns = {1, -2, 0, 3, 0, -1};
                 // This is the form in which the VCD reader names the bits of a vector, and the
                 // signal lookup accepts it without a mapping.
                 o.channel_names = {"lad[0]", "lad[1]", "lad[2]", "lad[3]", "lclk", "lframe"};
               },
               FileKind::VcdVector});
  t.push_back({"VCD at 1 ns, scalars", kMixed, named, FileKind::VcdScalars, 1000});
  t.push_back({"long idle gaps and two LFRAME# clocks", kMixed, [&](WaveOptions& o) {
                 named(o);
                 o.idle_clocks = 500;
                 o.lframe_clocks = 2;
               }});
  t.push_back({"long SYNC waits",
               {"io read 0x62 0x00 waits=200 long", "memory read 0xFFFFFFF0 0x90 waits=31",
                "io write 0x66 0xD8 waits=1000"},
               named});
  // The 1 is only the default timescale, repeated to reach the next member; the 2 asks for other
  // agents' cycles after every second one.
  t.push_back({"other agents between the host's cycles", kMixed, named, FileKind::Session, 1, 2});
  t.push_back({"raw samples, two bytes each, signals anywhere", kMixed,
               [](WaveOptions& o) {
                 o.unitsize = 2;
                 o.bits = {9, 14, {0, 3, 8, 15}};
                 o.samplerate_hz = 250'000'000;
               },
               FileKind::Raw});
  t.push_back(
      {"an abort",
       {"io write 0x80 0x11", "io read 0x2F 0x77 abort=7", "io write 0x80 0x12"},
       named,
       FileKind::Session,
       1,
       0,
       0,
       {"io write 0x0080 0x11", "io read 0x002F  sync=none [aborted]", "io write 0x0080 0x12"}});
  // Two and a half of four bytes: the half byte is not shown.
  t.push_back({"cut inside the last cycle's data",
               {"io write 0x80 0x11", "firmware read 0xFFF7000 0x11,0x22,0x33,0x44"},
               named,
               FileKind::Session,
               1,
               0,
               18,
               {"io write 0x0080 0x11", "firmware read 0xFFF7000 0x11,0x22 [cut-short]"}});
  // The cut falls on the fifth clock after START. START and the cycle type take two clocks, which
  // leaves three address nibbles, highest first: F, F and B. They are shifted in from the right,
  // so the address reads 0x00000FFB.
  t.push_back({"cut inside the last cycle's address",
               {"io write 0x80 0x11", "memory read 0xFFBC0001 0x5B"},
               named,
               FileKind::VcdScalars,
               1000,
               0,
               5,
               {"io write 0x0080 0x11", "memory read 0x00000FFB  sync=none [cut-short]"}});
  return t;
}

std::string channel_mapping(const WaveOptions& o) {
  const auto bit = [](unsigned b) { return std::to_string(b); };
  return "lclk=" + bit(o.bits.lclk) + ",lframe=" + bit(o.bits.lframe) +
         ",lad0=" + bit(o.bits.lad[0]) + ",lad1=" + bit(o.bits.lad[1]) +
         ",lad2=" + bit(o.bits.lad[2]) + ",lad3=" + bit(o.bits.lad[3]);
}

TEST(RoundTrip, DrawnCyclesDecodeAsDrawnThroughEveryFormat) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lpc-round-trip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.name);
    std::vector<WaveItem> items;
    for (const std::string& line : c.cycles) {
      WaveItem item;
      bool is_cycle = false;
      std::string error;
      ASSERT_TRUE(parse_cycle_line(line, item, is_cycle, error)) << line << ": " << error;
      items.push_back(item);
    }
    // `items` is replaced before drawing, so the last index used for the cut and the expected keys
    // below both include the added cycles.
    items = with_other_agents(items, c.other_agents_every);
    WaveOptions o;
    if (c.options) c.options(o);
    std::string error;
    auto wave = Waveform::make(items, o, error);
    ASSERT_TRUE(wave) << error;
    if (c.cut_after_clocks != 0) {
      // The time of a clock is known only once a waveform exists, so the wave is made twice: first
      // whole, to look up the rise, then again with the cut. `rise_ps` is in picoseconds and
      // `cut_ns` in nanoseconds, hence the division by 1000.
      const std::size_t start = wave->start_clock(items.size() - 1);
      o.cut_ns = static_cast<double>(wave->rise_ps(start + c.cut_after_clocks)) / 1000.0;
      wave = Waveform::make(items, o, error);
      ASSERT_TRUE(wave) << error;
    }

    RecordingOptions read;
    std::string path = (dir / "w").string();
    bool written = false;
    switch (c.file) {
      case FileKind::Session:
        path += ".sr";
        written = write_session(*wave, path, error);
        break;
      case FileKind::VcdScalars:
      case FileKind::VcdVector:
        path += ".vcd";
        written =
            write_vcd(*wave, path, {c.vcd_timescale_ps, c.file == FileKind::VcdVector}, error);
        break;
      case FileKind::Raw:
        path += ".bin";
        written = write_raw(*wave, path, error);
        // A raw file says nothing about its rate, sample width or channels, so they are passed in
        // here. The other formats carry them, and the reader refuses raw options for a session
        // file.
        read.samplerate_hz = o.samplerate_hz;
        read.unitsize = o.unitsize;
        read.channels = channel_mapping(o);
        break;
    }
    ASSERT_TRUE(written) << error;

    const Decoded run = decode_file(path, read);
    ASSERT_EQ(run.error, "");
    std::vector<std::string> expected = c.expect;
    // An empty `expect` means that the drawn cycles themselves are expected. A row therefore
    // cannot use it to say that nothing should be decoded.
    if (expected.empty()) {
      for (const WaveItem& item : items) expected.push_back(key(item.cycle));
    }
    EXPECT_EQ(keys(run.cycles), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::lpc
