// The waveform writer: the clocks each kind of cycle takes, the samples an
// analyzer would take of them under skew, jitter and odd rates, and the
// files, read back by sigrok-cli where it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lpc/CycleList.h"
#include "lpc/Waveform.h"

namespace tarvik::lpc {
namespace {

// Parses one line through parse_cycle_line and hands back the item. A failed parse is a non-fatal
// expectation, so the caller carries on with whatever the item holds and the message names the
// line. The parser accepts cycles that can't be drawn, such as DMA channel 8, and the refusal
// tests rely on that.
WaveItem item_of(const std::string& line) {
  WaveItem item;
  bool is_cycle = false;
  std::string error;
  EXPECT_TRUE(parse_cycle_line(line, item, is_cycle, error)) << line << ": " << error;
  return item;
}

// The bus clocks as text: "L0" for LFRAME# low with LAD 0000, "F" for LAD
// 1111 with LFRAME# high.
std::string text_of(const std::vector<BusClock>& clocks) {
  std::string out;
  for (const BusClock& c : clocks) {
    if (!out.empty()) out += ' ';
    if (c.lframe_low) out += 'L';
    // The mask keeps the index inside the 16 digits. A START clock of 0 therefore reads "L0", and
    // an abort clock "LF".
    out += "0123456789ABCDEF"[c.lad & 0xF];
  }
  return out;
}

// The clocks of one cycle alone, with no idle clocks around it. lframe_clocks is the general
// setting, and an lframe= word on the line itself takes precedence over it.
std::string drawn(const std::string& line, unsigned lframe_clocks = 1) {
  std::vector<BusClock> clocks;
  std::string error;
  EXPECT_TRUE(draw_cycle(item_of(line), lframe_clocks, clocks, error)) << error;
  return text_of(clocks);
}

TEST(WaveformClocks, EachCycleKindFollowsItsFrames) {
  // In the read with waits=2, "L0 0" is START and type, "0 3 F D" the address, "F F" the
  // turnaround, "5 5" the two waits, "0" the ready SYNC, "0 6" the byte 0x60 and "F F" the last
  // turnaround. Long waits show as 6. With sync=none the cycle ends after the first turnaround.
  // With abort=3 three clocks are kept, then LFRAME# is low for four clocks with LAD 1111.
  struct Case {
    const char* line;
    const char* clocks;
  } cases[] = {
      // START, CYCTYPE+DIR, address high nibble first, data low nibble first,
      // two turnaround clocks, SYNC, two more.
      {"io write 0x2E 0x55", "L0 2 0 0 2 E 5 5 F F 0 F F"},
      {"io read 0x3FD 0x60 waits=2", "L0 0 0 3 F D F F 5 5 0 0 6 F F"},
      {"io read 0x25D 0x01 waits=1 long", "L0 0 0 2 5 D F F 6 0 1 0 F F"},
      {"memory read 0xFFBC0001 0x5B", "L0 4 F F B C 0 0 0 1 F F 0 B 5 F F"},
      {"memory write 0xFEFF0010 0xA5 sync=error", "L0 6 F E F F 0 0 1 0 5 A F F A F F"},
      {"firmware read 0xFFF7000 0x11,0x22 idsel=3", "LD 3 F F F 7 0 0 0 1 F F 0 1 1 2 2 F F"},
      {"firmware write 0x0000012 0x9C", "LE 0 0 0 0 0 0 1 2 0 C 9 F F 0 F F"},
      {"dma write 2 0x12", "L0 A 2 0 F F 0 2 1 F F"},
      {"dma read 1 0x34,0x56", "L0 8 1 1 4 3 F F 9 F F 6 5 F F 0 F F"},
      {"io read 0x2F 0x00 sync=none", "L0 0 0 0 2 F F F"},
      {"other 0x5", "L5"},
      {"io write 0x80 0x01 abort=3", "L0 2 0 LF LF LF LF"},
  };
  for (const Case& c : cases) EXPECT_EQ(drawn(c.line), c.clocks) << c.line;
  // A host may hold LFRAME# low longer: START is the last such clock.
  EXPECT_EQ(drawn("io write 0x2E 0x55", 2), "LF L0 2 0 0 2 E 5 5 F F 0 F F");
  // The same clocks as with the setting of 2 above, this time asked for by the line while the
  // setting stays at 1.
  EXPECT_EQ(drawn("io write 0x2E 0x55 lframe=2"), "LF L0 2 0 0 2 E 5 5 F F 0 F F");
}

TEST(WaveformClocks, CyclesTheBusCannotCarryAreRefused) {
  // Each line parses, so the refusal has to come from draw_cycle: an I/O address over 16 bits, two
  // bytes in an I/O cycle, three bytes in a firmware or DMA cycle, a firmware address over 28
  // bits, and a DMA channel above 7.
  for (const char* line :
       {"io write 0x10000 0x00", "io write 0x2E 0x55,0x66", "firmware read 0x100 0x01,0x02,0x03",
        "firmware read 0x10000000 0x00", "dma read 8 0x00", "dma read 1 0x01,0x02,0x03"}) {
    std::vector<BusClock> clocks;
    std::string error;
    EXPECT_FALSE(draw_cycle(item_of(line), 1, clocks, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// What an LPC agent sees: LFRAME# and LAD at each rising edge of LCLK, from
// the last sample before the edge.
std::string sampled(const std::vector<std::uint8_t>& samples, const WaveOptions& o) {
  std::vector<BusClock> clocks;
  // Samples are unitsize bytes each, low byte first. Bit 12 of a two-byte sample is bit 4 of its
  // second byte.
  auto bit = [&](std::size_t i, unsigned b) {
    return (samples[i * o.unitsize + b / 8] >> (b % 8) & 1) != 0;
  };
  const std::size_t n = samples.size() / o.unitsize;
  // Starts at 1 because an edge needs the sample before it. With fewer than two samples the loop
  // doesn't run and the result is empty.
  for (std::size_t i = 1; i < n; ++i) {
    // A rising edge is LCLK low in the previous sample and high in this one.
    if (bit(i - 1, o.bits.lclk) || !bit(i, o.bits.lclk)) continue;
    BusClock c;
    // Taken from i - 1: with no output delay, the data in sample i may already belong to the next
    // clock.
    c.lframe_low = !bit(i - 1, o.bits.lframe);
    // A default BusClock is an idle one with LAD 1111, so LAD has to be cleared before the bits
    // are ORed in.
    c.lad = 0;
    for (unsigned b = 0; b < 4; ++b)
      c.lad |= static_cast<std::uint8_t>(bit(i - 1, o.bits.lad[b]) << b);
    clocks.push_back(c);
  }
  return text_of(clocks);
}

// Reads the whole recording in pieces of at most per_fill samples. The rewind lets the same wave
// be read again from its first sample, whatever was read before.
std::vector<std::uint8_t> all_samples(Waveform& wave, std::size_t per_fill = 4096) {
  wave.rewind();
  // fill counts in samples while the buffer is in bytes, hence the factor unitsize. per_fill can
  // be larger than what is left, so the buffer holds only because fill stops at the last sample
  // and then returns 0, which also ends the loop.
  std::vector<std::uint8_t> out(wave.sample_count() * wave.options().unitsize + 1);
  std::size_t at = 0;
  while (std::size_t n = wave.fill(out.data() + at * wave.options().unitsize, per_fill)) at += n;
  out.resize(at * wave.options().unitsize);
  return out;
}

const std::vector<WaveItem>& mixed_cycles() {
  // Built once, on the first call, and shared by the tests through a const reference. The lines
  // mix those that follow the general idle and LFRAME# settings with those that override them,
  // including idle=0.
  static const std::vector<WaveItem> items = [] {
    std::vector<WaveItem> v;
    for (const char* line :
         {"io write 0x2E 0x55", "io read 0x3FD 0x60 waits=3 long idle=7",
          "memory read 0xFFBC0000 0xBF", "firmware read 0xFFF7000 0x11,0x22,0x33,0x44",
          "io write 0xED 0x00 lframe=2", "dma write 3 0x77 idle=0"})
      v.push_back(item_of(line));
    return v;
  }();
  return items;
}

// The clocks a full recording should show: the idle clocks before each cycle, the cycle, and the
// tail clocks after the last one. draw_cycle appends to the list, so a single vector collects
// everything.
std::string expected_clocks(const std::vector<WaveItem>& items, const WaveOptions& o) {
  std::vector<BusClock> clocks;
  std::string error;
  for (const WaveItem& item : items) {
    // idle_clocks is optional, so a line's idle=0 means no idle clocks and doesn't fall back to
    // the general setting.
    clocks.insert(clocks.end(), item.idle_clocks.value_or(o.idle_clocks), BusClock{});
    EXPECT_TRUE(draw_cycle(item, o.lframe_clocks, clocks, error)) << error;
  }
  clocks.insert(clocks.end(), o.tail_clocks, BusClock{});
  return text_of(clocks);
}

TEST(WaveformSamples, SampledBeforeEachRiseGiveTheDrawnClocks) {
  // bits lists LCLK, LFRAME# and then LAD0 to LAD3. The last case scatters them over both bytes of
  // a sample, out of order.
  struct Case {
    const char* what;
    std::uint64_t rate;
    double lclk;
    double jitter;
    std::array<double, kSignalCount> skew;
    double drive;
    unsigned unitsize;
    LpcSignals bits;
  } cases[] = {
      {"1 GHz, clean", 1'000'000'000, 33.333e6, 0, {}, 7, 1, {4, 5, {0, 1, 2, 3}}},
      {"200 MHz, skewed probes",
       200'000'000,
       33.333e6,
       0,
       {2, -3, 4, -4, 1, 0},
       10,
       1,
       {2, 3, {4, 5, 6, 7}}},
      {"500 MHz, jitter", 500'000'000, 33.333e6, 5, {}, 8, 1, {4, 5, {0, 1, 2, 3}}},
      // A slowed clock at the programmer's rate: 6 samples a period.
      {"24 MHz, slow jittery clock", 24'000'000, 4e6, 40, {}, 80, 1, {4, 5, {0, 1, 2, 3}}},
      // Data driven the moment the edge passes, as the programmer's device does.
      {"no output delay", 240'000'000, 8e6, 0, {}, 0, 1, {4, 5, {0, 1, 2, 3}}},
      {"two-byte samples",
       1'000'000'000,
       33.333e6,
       2,
       {0, 1, 0, 0, 0, 0},
       7,
       2,
       {12, 9, {15, 0, 8, 3}}},
  };
  for (const Case& c : cases) {
    WaveOptions o;
    o.samplerate_hz = c.rate;
    o.lclk_hz = c.lclk;
    o.jitter_ns = c.jitter;
    o.skew_ns = c.skew;
    o.drive_ns = c.drive;
    o.unitsize = c.unitsize;
    o.bits = c.bits;
    o.idle_clocks = 3;
    std::string error;
    auto wave = Waveform::make(mixed_cycles(), o, error);
    // Fatal, as the next line dereferences the wave. It ends the whole test, so later cases aren't
    // run.
    ASSERT_TRUE(wave) << c.what << ": " << error;
    EXPECT_EQ(sampled(all_samples(*wave), o), expected_clocks(mixed_cycles(), o)) << c.what;
  }
}

TEST(WaveformSamples, ReadInAnyPiecesTheSamplesAreTheSame) {
  WaveOptions o;
  o.samplerate_hz = 333'000'000;
  o.jitter_ns = 4;
  o.unitsize = 3;
  std::string error;
  auto wave = Waveform::make(mixed_cycles(), o, error);
  ASSERT_TRUE(wave) << error;
  const auto whole = all_samples(*wave, 1 << 20);
  EXPECT_EQ(whole.size(), wave->sample_count() * 3);
  // Equal bytes also require the jitter to come out the same after each rewind, not just the drawn
  // clocks.
  for (std::size_t piece : {1u, 7u, 1000u}) EXPECT_EQ(all_samples(*wave, piece), whole) << piece;
  // The changes are in time order.
  wave->rewind();
  Change c, last;
  std::size_t n = 0;
  while (wave->next_change(c)) {
    // The first change has no predecessor, and last isn't set until the end of the first pass.
    // Equal times are allowed, since several signals may change at once.
    if (n++ > 0) {
      EXPECT_LE(last.t_ps, c.t_ps);
    }
    last = c;
  }
  // Without this, a next_change that returned false at once would pass the order check without
  // comparing anything.
  EXPECT_GT(n, 100u);
}

// Builds the recording twice: the uncut one supplies the time of a clock edge, which then becomes
// the cut for the second.
TEST(WaveformSamples, CutEndStopsTheRecordingMidCycle) {
  WaveOptions o;
  o.samplerate_hz = 100'000'000;
  o.idle_clocks = 2;
  // Cycles are counted from 0 in start_clock, so start_clock(1) is the START of the read.
  const std::vector<WaveItem> items{item_of("io write 0x2E 0x55"), item_of("io read 0x2F 0x01")};
  std::string error;
  auto whole = Waveform::make(items, o, error);
  ASSERT_TRUE(whole) << error;
  // Halfway through the second cycle's address.
  o.cut_ns = (whole->rise_ps(whole->start_clock(1) + 3) / 1000.0);
  auto cut = Waveform::make(items, o, error);
  ASSERT_TRUE(cut) << error;
  // The count equals the index of the sample at the cut, so the recording ends just before it.
  EXPECT_EQ(cut->sample_count(), cut->sample_at(static_cast<std::uint64_t>(*o.cut_ns * 1000)));
  // The cut falls on the rise of clock START + 3, which is therefore not seen. Of the read, START,
  // the type and the first address nibble remain: "L0 0 0". The four F before them are the write's
  // last turnaround and two idle clocks.
  EXPECT_EQ(sampled(all_samples(*cut), o), "F F L0 2 0 0 2 E 5 5 F F 0 F F F F L0 0 0");
}

TEST(WaveformOptions, OptionsNoBenchCouldHaveAreRefused) {
  // Each case makes its one change to fresh default options, so a refusal can be put down to that
  // change. The limits in ns are not absolute: a jitter of 40 and an output delay of 80 are
  // accepted above with a 4 MHz clock.
  struct Case {
    const char* what;
    void (*change)(WaveOptions&);
  } cases[] = {
      {"sample rate", [](WaveOptions& o) { o.samplerate_hz = 0; }},
      {"unitsize", [](WaveOptions& o) { o.unitsize = 9; }},
      {"signal beyond the sample", [](WaveOptions& o) { o.bits.lclk = 8; }},
      {"two signals on a bit", [](WaveOptions& o) { o.bits.lframe = o.bits.lad[2]; }},
      {"jitter", [](WaveOptions& o) { o.jitter_ns = 8; }},
      {"skew", [](WaveOptions& o) { o.skew_ns[kLad0 + 1] = -8; }},
      {"output delay", [](WaveOptions& o) { o.drive_ns = 31; }},
      {"clock", [](WaveOptions& o) { o.lclk_hz = 0; }},
  };
  for (const Case& c : cases) {
    WaveOptions o;
    c.change(o);
    std::string error;
    EXPECT_FALSE(Waveform::make(mixed_cycles(), o, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The second item parses but can't be drawn. The error counts cycles from 1, so items[1] is
  // "cycle 2".
  std::string error;
  EXPECT_FALSE(Waveform::make({item_of("io write 0x2E 0x55"), item_of("dma read 9 0x00")},
                              WaveOptions{}, error));
  EXPECT_THAT(error, testing::StartsWith("cycle 2: "));
}

TEST(WaveformAgents, OtherAgentsCyclesComeBetweenInTurn) {
  // Seven host cycles with an insertion after every second one give three gaps and a single host
  // cycle left at the end. The gaps are filled in turn by a write to 0x80, a write and read at
  // 0x2E and 0x2F, which stay together as one turn, and a firmware read.
  std::vector<WaveItem> host(7, item_of("io write 0xED 0x00"));
  const auto mixed = with_other_agents(host, 2);
  std::vector<std::string> lines;
  for (const WaveItem& i : mixed) lines.push_back(describe(i.cycle));
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "io write 0x00ED 0x00", "io write 0x00ED 0x00", "io write 0x0080 0x10",
                  "io write 0x00ED 0x00", "io write 0x00ED 0x00", "io write 0x002E 0x20",
                  "io read 0x002F 0x55 waits=2", "io write 0x00ED 0x00", "io write 0x00ED 0x00",
                  "firmware read 0xFFF0014 0xEA,0x5B,0xE0,0x00", "io write 0x00ED 0x00"));
}

TEST(CycleList, LinesReadBackAsTheyAreDescribed) {
  for (const char* line :
       {"io write 0x002E 0x55", "io read 0x03FD 0x60 waits=3 long sync=error",
        "memory read 0xFFBC0000 0xBF sync=none", "firmware write 0xFFF7000 0x11,0x22 idsel=2",
        "dma read 3 0x01,0x02,0x03,0x04 sync=ready-more", "other 0x5"}) {
    // Exact equality holds because the lines are already in the form describe writes: four address
    // digits for I/O, and waits, long and sync in that order. A line with 0x2E would come back as
    // 0x002E.
    EXPECT_EQ(describe(item_of(line).cycle), line);
  }
  // The comment and the blank line yield no item. idle, abort and lframe belong to the WaveItem
  // and not to its cycle, which is all describe is given, so they are checked field by field.
  std::istringstream in("# a comment\n\nio write 0x2E 0x55 idle=9 abort=4 lframe=2\n");
  std::vector<WaveItem> items;
  std::string error;
  ASSERT_TRUE(read_cycle_list(in, items, error)) << error;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].idle_clocks, 9u);
  EXPECT_EQ(items[0].abort_after, 4u);
  EXPECT_EQ(items[0].lframe_clocks, 2u);
}

TEST(CycleList, MalformedLinesNameTheLineAndTheWord) {
  // Lines are counted from 1, and the first case shows that a good line before the bad one is
  // counted too. Each error is matched by its beginning, so the rest of the wording is free to
  // change.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"io write 0x2E 0x55\nisa write 0x2E 0x55\n", "line 2: not a cycle kind"},
      {"io poke 0x2E 0x55", "line 1: not read or write: 'poke'"},
      {"io write 0x2E", "line 1: a cycle needs"},
      {"io write 0x2E 0x155", "line 1: not data bytes"},
      {"io write 0x2E 0x55 sync=maybe", "line 1: not a SYNC"},
      {"io write 0x2E 0x55 waits=-1", "line 1: not a count: 'waits=-1'"},
      {"io write 0x2E 0x55 colour=red", "line 1: not one of"},
      {"other 0x10", "line 1: 'other' takes a START nibble"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::vector<WaveItem> items;
    std::string error;
    EXPECT_FALSE(read_cycle_list(in, items, error)) << c.text;
    EXPECT_THAT(error, testing::StartsWith(c.error)) << c.text;
  }
}

// ---- the files, read back by libsigrok's own readers -------------------------

class WaveformFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A shell that can't find the command returns a nonzero status, which skips the test body.
    // dir_ is then still empty.
    if (std::system("sigrok-cli --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "sigrok-cli is not installed";
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("lpc-wave-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs after a skip as well, when no directory was made.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
    // A file that can't be opened gives an empty vector, not an error, so callers notice it
    // through their comparisons.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // sigrok-cli's binary output starts with a text line of metadata when the
  // input says its rate.
  std::vector<std::uint8_t> sigrok_binary(const std::string& args) {
    // Each call writes over the same file, so the bytes are read into memory before returning.
    const auto out = dir_ / "sigrok.bin";
    const std::string cmd = "sigrok-cli " + args + " -O binary > " + out.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto bytes = slurp(out);
    const std::string meta = "META samplerate:";
    if (bytes.size() > meta.size() && std::equal(meta.begin(), meta.end(), bytes.begin())) {
      const auto nl = std::find(bytes.begin(), bytes.end(), '\n');
      // The newline goes too. Left in, it would shift the samples by one byte.
      bytes.erase(bytes.begin(), nl + 1);
    }
    return bytes;
  }
  std::filesystem::path dir_;
};

TEST_F(WaveformFiles, SessionFileHoldsTheSamplesChannelsAndRate) {
  WaveOptions o;
  o.samplerate_hz = 24'000'000;
  o.lclk_hz = 4e6;
  o.drive_ns = 60;
  o.channel_names = {"LAD0", "LAD1", "LAD2", "LAD3", "LCLK", "LFRAME#"};
  // Enough cycles for several chunks.
  std::vector<WaveItem> items(100'000, item_of("io read 0x25D 0x01"));
  std::string error;
  auto wave = Waveform::make(items, o, error);
  ASSERT_TRUE(wave) << error;
  const auto path = dir_ / "w.sr";
  ASSERT_TRUE(write_session(*wave, path.string(), error)) << error;
  const auto raw_path = dir_ / "w.bin";
  // Both writers get the same wave with no rewind between them, so each has to start from the
  // first sample by itself.
  ASSERT_TRUE(write_raw(*wave, raw_path.string(), error)) << error;
  const auto raw = slurp(raw_path);
  // One byte per sample, as unitsize is left at its default.
  EXPECT_EQ(raw.size(), wave->sample_count());
  EXPECT_GT(raw.size(), std::size_t{8} << 20);
  EXPECT_TRUE(sigrok_binary("-i " + path.string()) == raw);
  const std::string show =
      "sigrok-cli -i " + path.string() + " --show > " + (dir_ / "show.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(show.c_str()), 0);
  const auto text = slurp(dir_ / "show.txt");
  const std::string shown(text.begin(), text.end());
  EXPECT_THAT(shown, testing::HasSubstr("Samplerate: 24000000"));
  EXPECT_THAT(shown, testing::HasSubstr("- LFRAME#: logic"));
}

TEST_F(WaveformFiles, VcdChangesGiveTheSameClocksAsTheSamples) {
  WaveOptions o;
  o.jitter_ns = 3;
  o.skew_ns = {1, -2, 0, 3, 0, -1};
  o.idle_clocks = 3;
  std::string error;
  auto wave = Waveform::make(mixed_cycles(), o, error);
  ASSERT_TRUE(wave) << error;
  // sigrok's VCD input turns the changes into samples at 1 ns, its channels
  // in the order declared: lclk, lframe, lad0-lad3. It reads scalars only.
  WaveOptions as_read = o;
  // Only the bit positions differ from o: sampled must look where sigrok puts the channels, not
  // where the wave's own samples have them.
  as_read.bits = {0, 1, {2, 3, 4, 5}};
  const auto path = dir_ / "w.vcd";
  ASSERT_TRUE(write_vcd(*wave, path.string(), {1000, false}, error)) << error;
  const auto bytes = sigrok_binary("-I vcd -i " + path.string());
  // The bytes can't be compared directly, because the sample rate and bit order differ from the
  // wave's own. The clocks seen at the rising edges don't depend on either.
  EXPECT_EQ(sampled(bytes, as_read), expected_clocks(mixed_cycles(), o));
}

}  // namespace
}  // namespace tarvik::lpc
