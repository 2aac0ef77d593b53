// The LPC decoder on waveforms drawn here clock by clock: every cycle type,
// SYNC, the interruptions, and the sampler's edge and timing rules.
#include "lpc/Decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::lpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One LCLK period as the bus drives it: LAD and LFRAME# (true: low).
struct Nib {
  std::uint8_t lad;
  bool frame = false;
};

// The clocks of common cycles.
std::vector<Nib> start(std::uint8_t value) { return {{value, true}}; }
void add(std::vector<Nib>& to, const std::vector<Nib>& more) {
  to.insert(to.end(), more.begin(), more.end());
}
std::vector<Nib> nibbles(std::uint64_t value, int count) {
  std::vector<Nib> out;
  for (int i = count - 1; i >= 0; --i)
    out.push_back({static_cast<std::uint8_t>((value >> (4 * i)) & 0xF)});
  return out;
}
std::vector<Nib> byte_lo_hi(std::uint8_t value) {
  return {{static_cast<std::uint8_t>(value & 0xF)}, {static_cast<std::uint8_t>(value >> 4)}};
}
const std::vector<Nib> kTar = {{0xF}, {0xF}};
std::vector<Nib> sync(const std::vector<std::uint8_t>& values) {
  std::vector<Nib> out;
  for (auto v : values) out.push_back({v});
  return out;
}

// A target cycle: START 0000, CYCTYPE + DIR, the address and the data phase.
std::vector<Nib> target(std::uint8_t cyctype, std::uint32_t address, int address_nibbles,
                        std::uint8_t data, const std::vector<std::uint8_t>& syncs) {
  std::vector<Nib> c = start(0x0);
  c.push_back({cyctype});
  add(c, nibbles(address, address_nibbles));
  const bool write = (cyctype & 0x2) != 0;
  if (write) {
    add(c, byte_lo_hi(data));
    add(c, kTar);
    add(c, sync(syncs));
  } else {
    add(c, kTar);
    add(c, sync(syncs));
    add(c, byte_lo_hi(data));
  }
  add(c, kTar);
  return c;
}
std::vector<Nib> io_write(std::uint16_t port, std::uint8_t data,
                          std::vector<std::uint8_t> s = {0}) {
  return target(0x2, port, 4, data, s);
}
std::vector<Nib> io_read(std::uint16_t port, std::uint8_t data, std::vector<std::uint8_t> s = {0}) {
  return target(0x0, port, 4, data, s);
}
std::vector<Nib> idle(int clocks) {
  return std::vector<Nib>(static_cast<std::size_t>(clocks), Nib{0xF});
}

// Draws clocks as samples (unitsize 1): LAD on bits 0-3, LCLK on 4, LFRAME#
// on 5, as the programmer captures have them. Each clock is `period`
// samples, LCLK high for the first half; the bus changes `skew` samples
// after the rising edge (0: on the edge's own sample).
struct Drawing {
  int period = 6;
  int skew = 1;
};
std::vector<std::uint8_t> draw(const std::vector<Nib>& clocks, Drawing d = {}) {
  std::vector<std::uint8_t> out;
  auto lines = [](const Nib& n) { return static_cast<std::uint8_t>(n.lad | (n.frame ? 0 : 0x20)); };
  std::uint8_t bus = lines(Nib{0xF});
  // Each clock's value is driven after the edge before it, so the edge that
  // samples clock k sees it; an idle clock leads.
  for (std::size_t k = 0; k <= clocks.size(); ++k) {
    for (int s = 0; s < d.period; ++s) {
      if (k > 0 && s == d.skew) bus = k < clocks.size() ? lines(clocks[k]) : lines(Nib{0xF});
      if (k == 0 && s == d.skew && !clocks.empty()) bus = lines(clocks[0]);
      const bool high = s < d.period / 2 && k > 0;
      out.push_back(static_cast<std::uint8_t>(bus | (high ? 0x10 : 0)));
    }
  }
  // A last rising edge samples the final clock.
  out.push_back(static_cast<std::uint8_t>(bus | 0x10));
  out.push_back(bus);
  return out;
}

struct Collect : CycleSink {
  std::vector<Cycle> cycles;
  void cycle(const Cycle& c) override { cycles.push_back(c); }
};

LpcSignals programmer_bits() {
  LpcSignals s;
  s.lclk = 4;
  s.lframe = 5;
  return s;
}

struct Decoded {
  std::vector<Cycle> cycles;
  DecoderStats stats;
  bool refused = false;
  std::string refusal;
};

// Feeds `samples` in chunks of `chunk` (0: all at once), as `unitsize`.
Decoded decode(const std::vector<std::uint8_t>& samples, std::size_t chunk = 0,
               unsigned unitsize = 1) {
  Collect sink;
  Decoder decoder(sink);
  ClockSampler sampler(decoder, fixed_signals(programmer_bits()));
  StreamInfo info;
  info.samplerate_hz = 24'000'000;
  info.unitsize = unitsize;
  EXPECT_TRUE(sampler.begin(info));
  std::vector<std::uint8_t> wide;
  for (auto b : samples) {
    wide.push_back(b);
    for (unsigned i = 1; i < unitsize; ++i) wide.push_back(0xA5);  // unused channels
  }
  const std::size_t n = samples.size();
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(n, 1) : chunk;
  for (std::size_t i = 0; i < n; i += step) {
    if (!sampler.samples(wide.data() + i * unitsize, std::min(step, n - i))) break;
  }
  sampler.end();
  return {sink.cycles, decoder.stats(), decoder.refused(), decoder.refusal()};
}

struct Expect {
  CycleKind kind;
  Direction dir;
  std::uint32_t address;
  std::vector<std::uint8_t> data;
  Sync sync;
  std::uint32_t waits;
  std::uint32_t problems;
};

void expect_cycle(const Cycle& c, const Expect& e) {
  EXPECT_EQ(to_string(c.kind), to_string(e.kind));
  EXPECT_EQ(c.dir, e.dir);
  EXPECT_EQ(c.address, e.address);
  EXPECT_EQ(c.data, e.data);
  EXPECT_EQ(to_string(c.sync), to_string(e.sync));
  EXPECT_EQ(c.waits, e.waits);
  EXPECT_EQ(problem_names(c.problems), problem_names(e.problems));
}

struct Case {
  const char* name;
  std::vector<Nib> clocks;
  std::vector<Expect> expect;
  // Samples taken off the drawing's end (its closing idle clocks).
  std::size_t trim = 0;
};

std::vector<Nib> cat(std::initializer_list<std::vector<Nib>> parts) {
  std::vector<Nib> out;
  for (const auto& p : parts) add(out, p);
  return out;
}

constexpr auto R = Direction::Read;
constexpr auto W = Direction::Write;

std::vector<Case> cases() {
  std::vector<Case> t;
  t.push_back({"io write, ready",
               cat({idle(3), io_write(0x2E, 0x55), idle(3)}),
               {{CycleKind::Io, W, 0x2E, {0x55}, Sync::Ready, 0, 0}}});
  t.push_back({"io read after short waits",
               cat({idle(2), io_read(0x3FD, 0x60, {5, 5, 5, 0}), idle(2)}),
               {{CycleKind::Io, R, 0x3FD, {0x60}, Sync::Ready, 3, 0}}});
  t.push_back(
      {"memory read after long waits",
       cat({idle(2), target(0x4, 0xFFBC0001, 8, 0x5B, {6, 6, 6, 6, 6, 6, 6, 6, 0}), idle(2)}),
       {{CycleKind::Memory, R, 0xFFBC0001, {0x5B}, Sync::Ready, 8, 0}}});
  t.push_back({"memory write",
               cat({idle(2), target(0x6, 0x00005555, 8, 0xAA, {0}), idle(2)}),
               {{CycleKind::Memory, W, 0x5555, {0xAA}, Sync::Ready, 0, 0}}});
  {
    // Firmware read of two bytes: IDSEL, 28-bit address, MSIZE 0001.
    std::vector<Nib> fw = cat({start(0xD),
                               {{0x0}},
                               nibbles(0xFFF7000, 7),
                               {{0x1}},
                               kTar,
                               sync({5, 0}),
                               byte_lo_hi(0x34),
                               byte_lo_hi(0x12),
                               kTar});
    t.push_back({"firmware read, two bytes",
                 cat({idle(2), fw, idle(2)}),
                 {{CycleKind::Firmware, R, 0xFFF7000, {0x34, 0x12}, Sync::Ready, 1, 0}}});
    std::vector<Nib> fww = cat({start(0xE),
                                {{0x3}},
                                nibbles(0x0000123, 7),
                                {{0x0}},
                                byte_lo_hi(0x9C),
                                kTar,
                                sync({0}),
                                kTar});
    t.push_back({"firmware write, one byte",
                 cat({idle(2), fww, idle(2)}),
                 {{CycleKind::Firmware, W, 0x123, {0x9C}, Sync::Ready, 0, 0}}});
    std::vector<Nib> bad = cat({start(0xD), {{0x0}}, nibbles(0x1000, 7), {{0x3}}, kTar});
    t.push_back({"firmware reserved MSIZE, then the next cycle",
                 cat({idle(2), bad, io_write(0x80, 0x11), idle(2)}),
                 {{CycleKind::Firmware, R, 0x1000, {}, Sync::None, 0, kProblemReservedType},
                  {CycleKind::Io, W, 0x80, {0x11}, Sync::Ready, 0, 0}}});
  }
  t.push_back({"SYNC error still carries the data",
               cat({idle(2), io_read(0x60, 0xFA, {0xA})}),
               {{CycleKind::Io, R, 0x60, {0xFA}, Sync::Error, 0, 0}}});
  t.push_back({"reserved SYNC stops the cycle, the next one decodes",
               cat({idle(2), io_read(0x60, 0x00, {0x3}), io_write(0x80, 0x42), idle(1)}),
               {{CycleKind::Io, R, 0x60, {}, Sync::Reserved, 0, kProblemReservedSync},
                {CycleKind::Io, W, 0x80, {0x42}, Sync::Ready, 0, 0}}});
  t.push_back({"ready-more outside DMA",
               cat({idle(2), io_read(0x61, 0x01, {0x9}), idle(2)}),
               {{CycleKind::Io, R, 0x61, {0x01}, Sync::ReadyMore, 0, kProblemReservedSync}}});
  {
    std::vector<Nib> c = io_write(0x2E, 0x55);
    c[8].lad = 0x7;  // the first turnaround clock after the data
    t.push_back({"turnaround not 1111",
                 cat({idle(2), c, idle(2)}),
                 {{CycleKind::Io, W, 0x2E, {0x55}, Sync::Ready, 0, kProblemTurnaround}}});
  }
  t.push_back({"reserved CYCTYPE, then the next cycle",
               cat({idle(2), start(0x0), {{0xC}}, idle(6), io_write(0x80, 0x01)}),
               {{CycleKind::Other, R, 0, {}, Sync::None, 0, kProblemReservedType},
                {CycleKind::Io, W, 0x80, {0x01}, Sync::Ready, 0, 0}}});
  t.push_back({"CYCTYPE's reserved bit set",
               cat({idle(2), target(0x3, 0x80, 4, 0x5A, {0})}),
               {{CycleKind::Io, W, 0x80, {0x5A}, Sync::Ready, 0, kProblemReservedType}}});
  t.push_back({"DMA is named and skipped",
               cat({idle(2),
                    start(0x0),
                    {{0x8}},
                    {{0x2}},
                    {{0x0}},
                    byte_lo_hi(0x77),
                    kTar,
                    sync({0}),
                    kTar,
                    io_write(0x2E, 0x55)}),
               {{CycleKind::Dma, R, 0, {}, Sync::None, 0, 0},
                {CycleKind::Io, W, 0x2E, {0x55}, Sync::Ready, 0, 0}}});
  t.push_back({"bus master grant is named and skipped",
               cat({idle(2), start(0x2), {{0x2}}, nibbles(0x1234, 4), kTar, io_read(0x70, 0x9)}),
               {{CycleKind::BusMaster, W, 0, {}, Sync::None, 0, 0},
                {CycleKind::Io, R, 0x70, {0x9}, Sync::Ready, 0, 0}}});
  t.push_back({"reserved START",
               cat({idle(2), start(0x5), idle(4), io_write(0x80, 0x2)}),
               {{CycleKind::Other, R, 0, {}, Sync::None, 0, kProblemReservedStart},
                {CycleKind::Io, W, 0x80, {0x2}, Sync::Ready, 0, 0}}});
  {
    // The host gives up on a device that keeps waiting: LFRAME# low for
    // four clocks with LAD 1111, then a cycle of its own.
    std::vector<Nib> waiting = cat({start(0x0), {{0x0}}, nibbles(0x62, 4), kTar, sync({6, 6, 6})});
    std::vector<Nib> abort(4, Nib{0xF, true});
    t.push_back({"abort, then the next cycle",
                 cat({idle(2), waiting, abort, idle(2), io_write(0x80, 0x3), idle(1)}),
                 {{CycleKind::Io, R, 0x62, {}, Sync::None, 3, kProblemAborted},
                  {CycleKind::Io, W, 0x80, {0x3}, Sync::Ready, 0, 0}}});
  }
  {
    std::vector<Nib> c = io_write(0x2E, 0x55);
    c.resize(7);  // up to the first data nibble: half a byte, not shown
    t.push_back({"cut by the recording's end",
                 cat({idle(2), c}),
                 {{CycleKind::Io, W, 0x2E, {}, Sync::None, 0, kProblemCutShort}},
                 7});
  }
  {
    // A clock lost after the data: the next START follows the first
    // trailing turnaround clock at once.
    std::vector<Nib> a = target(0x4, 0xFFBC0000, 8, 0xBF, {0});
    a.pop_back();
    t.push_back({"next START right after the data",
                 cat({idle(2), a, target(0x4, 0xFFBC0001, 8, 0x5B, {0})}),
                 {{CycleKind::Memory, R, 0xFFBC0000, {0xBF}, Sync::Ready, 0, 0},
                  {CycleKind::Memory, R, 0xFFBC0001, {0x5B}, Sync::Ready, 0, 0}}});
  }
  t.push_back({"START is the last clock with LFRAME# low",
               cat({idle(2), {{0xF, true}, {0x3, true}}, io_write(0x2E, 0x55)}),
               {{CycleKind::Io, W, 0x2E, {0x55}, Sync::Ready, 0, 0}}});
  return t;
}

TEST(LpcDecoder, DecodesEachCaseOfTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> samples = draw(c.clocks);
    samples.resize(samples.size() - c.trim);
    const Decoded run = decode(samples);
    ASSERT_FALSE(run.refused) << run.refusal;
    ASSERT_EQ(run.cycles.size(), c.expect.size());
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      SCOPED_TRACE(i);
      expect_cycle(run.cycles[i], c.expect[i]);
    }
  }
}

// However the samples are drawn and handed over, the decode is the same:
// LAD taken just before the edge even when it changes on the edge's own
// sample, chunk edges anywhere, wider samples through the general path.
TEST(LpcDecoder, SamplesBeforeEdgeInAnyDrawingOrChunks) {
  const std::vector<Nib> clocks =
      cat({idle(2), io_read(0x3FD, 0x60, {5, 0}), target(0x4, 0xFFBC0000, 8, 0xBF, {0}), idle(2)});
  for (int period : {3, 4, 7, 30}) {
    for (int skew : {0, 1}) {
      for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{13}}) {
        for (unsigned unitsize : {1U, 2U}) {
          SCOPED_TRACE(testing::Message() << "period " << period << " skew " << skew << " chunk "
                                          << chunk << " unitsize " << unitsize);
          const Decoded run = decode(draw(clocks, {period, skew}), chunk, unitsize);
          ASSERT_FALSE(run.refused) << run.refusal;
          ASSERT_EQ(run.cycles.size(), 2U);
          expect_cycle(run.cycles[0], {CycleKind::Io, R, 0x3FD, {0x60}, Sync::Ready, 1, 0});
          expect_cycle(run.cycles[1],
                       {CycleKind::Memory, R, 0xFFBC0000, {0xBF}, Sync::Ready, 0, 0});
        }
      }
    }
  }
}

TEST(LpcDecoder, CyclePointsBackAtItsSamples) {
  const Drawing d{10, 1};
  const Decoded run = decode(draw(cat({idle(4), io_write(0x2E, 0x55), idle(4)}), d));
  ASSERT_EQ(run.cycles.size(), 1U);
  // The edge at sample 10k takes clock k-1: START (the fifth clock) at 50,
  // and the cycle's 13 clocks end where the next clock begins.
  EXPECT_EQ(run.cycles[0].first_sample, 50U);
  EXPECT_EQ(run.cycles[0].last_sample, 50U + 13 * 10 - 1);
}

TEST(LpcDecoder, RefusesFewerThanThreeSamplesAClock) {
  std::vector<Nib> many;
  for (int i = 0; i < 200; ++i) add(many, io_write(0x80, static_cast<std::uint8_t>(i)));
  const Decoded run = decode(draw(many, {2, 0}));
  EXPECT_TRUE(run.refused);
  EXPECT_TRUE(run.cycles.empty());
  EXPECT_THAT(run.refusal, HasSubstr("median period is 2 samples"));
  EXPECT_THAT(run.refusal, HasSubstr("at least 3"));
  // Three samples a clock is enough.
  EXPECT_FALSE(decode(draw(many, {3, 0})).refused);
}

TEST(LpcDecoder, HoldsNothingBackBeyondTheMeasuredClocks) {
  // Cycles are decoded in order across the point where the period is known.
  std::vector<Nib> many;
  for (int i = 0; i < 150; ++i) add(many, io_write(0x80, static_cast<std::uint8_t>(i)));
  const Decoded run = decode(draw(many), 64);
  ASSERT_EQ(run.cycles.size(), 150U);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(run.cycles[static_cast<std::size_t>(i)].data[0], i);
  EXPECT_EQ(run.stats.median_period, 6U);
}

// A long clock is flagged only where it may hide an edge.
TEST(LpcDecoder, FlagsALongClockThatMayHideAnEdge) {
  const std::vector<Nib> clocks = cat({idle(3), io_read(0x3FD, 0x60, {6, 6, 6, 0}), idle(3)});
  const std::vector<std::uint8_t> base = draw(clocks);
  // The edge at sample 6k takes clock k-1: START is clock 3, CYCTYPE 4, the
  // address 5-8, the turnaround 9-10, the waits 11-13 and SYNC ready 14.
  auto stretch = [&](std::size_t from, std::size_t extra, std::size_t lad_change_at,
                     std::uint8_t lad) {
    // Holds LCLK low `extra` samples longer before edge `from`; optionally
    // drives LAD once more inside the stretch.
    std::vector<std::uint8_t> out(base.begin(),
                                  base.begin() + static_cast<std::ptrdiff_t>(6 * from));
    std::uint8_t held = out.back();
    for (std::size_t i = 0; i < extra; ++i) {
      if (lad_change_at != 0 && i == lad_change_at)
        held = static_cast<std::uint8_t>((held & 0xF0) | lad);
      out.push_back(held);
    }
    out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(6 * from), base.end());
    return out;
  };
  {
    SCOPED_TRACE("a pause of the clock, lines driven once");
    const Decoded run = decode(stretch(6, 40, 0, 0));
    ASSERT_EQ(run.cycles.size(), 1U);
    expect_cycle(run.cycles[0], {CycleKind::Io, R, 0x3FD, {0x60}, Sync::Ready, 3, 0});
  }
  {
    // A lost edge: LAD driven again far from its first change inside one
    // period (0x3, then 0xF as if the next clock had come). The address
    // reads wrong, and the cycle says why.
    SCOPED_TRACE("LAD driven twice in one long period");
    const Decoded run = decode(stretch(7, 40, 20, 0xF));
    ASSERT_EQ(run.cycles.size(), 1U);
    EXPECT_NE(run.cycles[0].problems & kProblemClockGap, 0U);
  }
  {
    // Before SYNC ready's edge, after three long waits: a lost edge there
    // would be a fourth.
    SCOPED_TRACE("a long period inside SYNC waits");
    const Decoded run = decode(stretch(15, 40, 0, 0));
    ASSERT_EQ(run.cycles.size(), 1U);
    EXPECT_EQ(problem_names(run.cycles[0].problems), "clock-gap");
    EXPECT_EQ(run.cycles[0].data, std::vector<std::uint8_t>{0x60});
  }
}

TEST(LpcDecoder, SaysWhatItSawWhenThereIsNoCycle) {
  const Decoded idle_bus = decode(draw(idle(50)));
  EXPECT_TRUE(idle_bus.cycles.empty());
  EXPECT_EQ(idle_bus.stats.clocks, 51U);
  EXPECT_EQ(idle_bus.stats.lframe_low_clocks, 0U);

  const Decoded aborts = decode(draw(cat({idle(3), std::vector<Nib>(4, Nib{0xF, true}), idle(3)})));
  EXPECT_TRUE(aborts.cycles.empty());
  EXPECT_EQ(aborts.stats.lframe_low_clocks, 4U);
}

TEST(LpcDecoder, RepeatedSamplesCountAsTime) {
  // A change-by-change reader hands long stretches over as repeats.
  Collect sink;
  Decoder decoder(sink);
  ClockSampler sampler(decoder, fixed_signals(programmer_bits()));
  StreamInfo info;
  info.unitsize = 1;
  ASSERT_TRUE(sampler.begin(info));
  const std::vector<std::uint8_t> samples = draw(cat({idle(2), io_write(0x2E, 0x55), idle(2)}));
  for (std::uint8_t s : samples) ASSERT_TRUE(sampler.repeat(s, 3));
  sampler.end();
  ASSERT_EQ(sink.cycles.size(), 1U);
  EXPECT_EQ(sink.cycles[0].address, 0x2EU);
  EXPECT_EQ(sink.cycles[0].first_sample, 3U * 6 * 3);
  EXPECT_EQ(decoder.stats().median_period, 18U);
  EXPECT_EQ(sampler.sample_count(), samples.size() * 3);
}

TEST(LpcDecoder, NamesProblems) {
  EXPECT_EQ(problem_names(kProblemNone), "");
  EXPECT_EQ(problem_names(kProblemAborted | kProblemClockGap), "aborted,clock-gap");
}

}  // namespace
}  // namespace tarvik::lpc
