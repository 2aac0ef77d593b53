// Drawing LPC cycles as a logic analyzer would record them: the clocks each
// cycle takes on the bus (Intel's LPC Interface, revision 1.1), the edges of
// LCLK, LFRAME# and LAD[3:0] in time, with the probe skew and clock jitter
// of a real bench, and those edges sampled at an analyzer's rate. The
// writers put them in a sigrok session file (.sr), a VCD or raw samples.
//
// Everything streams: a waveform of any length is drawn clock by clock and
// costs one byte a bus clock plus fixed buffers.
#ifndef TARVIK_LPC_WAVEFORM_H_
#define TARVIK_LPC_WAVEFORM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lpc/Cycle.h"
#include "lpc/Recording.h"
#include "lpc/Samples.h"

namespace tarvik::lpc {

// One cycle to draw, and what the bus does around it.
struct WaveItem {
  Cycle cycle;
  // Idle clocks (LFRAME# high, LAD pulled up to 1111) before START; unset:
  // the waveform's default.
  std::optional<unsigned> idle_clocks;
  // Clocks of LFRAME# low before the cycle's type or direction goes out:
  // the last carries START (LPC 1.1 lets a host hold LFRAME# low longer).
  std::optional<unsigned> lframe_clocks;
  // Nonzero: the host aborts the cycle after this many of its clocks by
  // holding LFRAME# low with LAD 1111 for four clocks.
  unsigned abort_after = 0;
};

// One LCLK period as the agents drive the bus for its rising edge.
struct BusClock {
  bool lframe_low = false;
  std::uint8_t lad = 0xF;
};

// The clocks `item` takes on the bus, START (after its idle clocks) to the
// last turnaround, appended to `out`. False with `message` set for a cycle
// the bus cannot carry: a firmware transfer of another size than 1, 2, 4,
// 16 or 128 bytes, an address wider than its field, a bus-master cycle.
bool draw_cycle(const WaveItem& item, unsigned default_lframe_clocks, std::vector<BusClock>& out,
                std::string& message);

// The signals as numbered in a Change and in WaveOptions::skew_ns.
enum Signal : std::uint8_t { kLclk = 0, kLframe = 1, kLad0 = 2, kSignalCount = 6 };

// One signal changing level at a time in picoseconds from the recording's
// start.
struct Change {
  std::uint64_t t_ps = 0;
  std::uint8_t signal = 0;
  bool level = false;
};

struct WaveOptions {
  // The analyzer's sample rate.
  std::uint64_t samplerate_hz = 1'000'000'000;
  // LPC's clock: 33 MHz nominal.
  double lclk_hz = 33'333'333.0;
  // How long after a rising edge the agents drive the next clock's values
  // (the output delay; LPC 1.1 allows 2 to 11 ns at 33 MHz).
  double drive_ns = 7.0;
  // Each probe's delay against the true signal (lclk, lframe, lad0..lad3),
  // at most a quarter clock period either way.
  std::array<double, kSignalCount> skew_ns{};
  // Each rising edge moved at random by up to this much either way, at most
  // a quarter period; the high time stays half the nominal period.
  double jitter_ns = 0.0;
  std::uint64_t seed = 1;
  // Idle clocks before each cycle that does not say, and before the first.
  unsigned idle_clocks = 2;
  // Idle clocks at the end of the recording.
  unsigned tail_clocks = 2;
  unsigned lframe_clocks = 1;
  // The recording stops here, wherever the bus is.
  std::optional<double> cut_ns;
  // Where each signal is in a sample, and the channels' names by bit
  // (unitsize * 8 of them; a channel left unnamed is named by its number).
  LpcSignals bits{4, 5, {0, 1, 2, 3}};
  unsigned unitsize = 1;
  std::vector<std::string> channel_names;
};

// A list of cycles drawn on the bus: its changes in time order, and its
// samples at the analyzer's rate. Both read the same edges; each can be read
// once, start to end, after make() or rewind().
class Waveform {
 public:
  // False with `message` naming the option or the cycle (by its place in
  // `items`, from 1) that cannot be drawn.
  static std::optional<Waveform> make(const std::vector<WaveItem>& items,
                                      const WaveOptions& options, std::string& message);

  [[nodiscard]] const WaveOptions& options() const { return options_; }
  [[nodiscard]] StreamInfo info(const std::string& source) const;
  [[nodiscard]] std::uint64_t sample_count() const { return sample_count_; }
  // Picoseconds from the recording's start to its end.
  [[nodiscard]] std::uint64_t duration_ps() const { return end_ps_; }
  [[nodiscard]] std::size_t clock_count() const { return clocks_.size(); }
  // Item N's START clock, and the time of any clock's rising edge as drawn
  // (jitter included, probe skew not).
  [[nodiscard]] std::size_t start_clock(std::size_t item) const { return starts_[item]; }
  [[nodiscard]] std::uint64_t rise_ps(std::size_t clock) const;
  // The first sample at or after `t_ps`.
  [[nodiscard]] std::uint64_t sample_at(std::uint64_t t_ps) const;

  void rewind();
  // The next change, in time order; false after the last one before the end.
  bool next_change(Change& out);
  // Up to `count` more samples into `out`, unitsize bytes each; fewer only
  // at the end.
  std::size_t fill(std::uint8_t* out, std::size_t count);

 private:
  Waveform() = default;
  std::uint64_t jitter_ps(std::size_t clock) const;
  void draw_clock();

  WaveOptions options_;
  std::vector<std::uint8_t> clocks_;  // bit 4: LFRAME# level; bits 0-3: LAD
  std::vector<std::size_t> starts_;
  std::uint64_t period_ps_ = 0;
  std::uint64_t high_ps_ = 0;
  std::uint64_t drive_ps_ = 0;
  std::int64_t jitter_max_ps_ = 0;
  std::array<std::int64_t, kSignalCount> skew_ps_{};
  std::uint64_t end_ps_ = 0;
  std::uint64_t sample_count_ = 0;
  // Drawing: the next clock to put out, and the changes drawn but not yet
  // read, in time order.
  std::size_t next_clock_ = 0;
  std::vector<Change> pending_;
  std::size_t pending_head_ = 0;
  bool drawn_all_ = false;
  // Sampling: the next sample, the level of every bit, and a change read
  // but not yet reached.
  std::uint64_t next_sample_ = 0;
  std::uint64_t value_ = 0;
  std::optional<Change> ahead_;
};

// Other agents on the same bus: after every `every` items, one cycle that
// is not the host's list, in turn a POST code to port 0x80, a Super I/O
// register read at 0x2E/0x2F, and a firmware memory read.
std::vector<WaveItem> with_other_agents(const std::vector<WaveItem>& items, unsigned every);

// The writers. Each reads `wave` from its start and returns false with
// `error` set when the file cannot be written.
//
// A sigrok session file, version 2, its samples in deflated chunks.
bool write_session(Waveform& wave, const std::string& path, std::string& error);
// A VCD at `timescale_ps` (1, 10, 100, 1000, ... picoseconds): LCLK, LFRAME#
// and each LAD bit as scalars, or LAD as one 4-bit vector.
struct VcdOptions {
  std::uint64_t timescale_ps = 1;
  bool lad_vector = false;
};
bool write_vcd(Waveform& wave, const std::string& path, const VcdOptions& options,
               std::string& error);
// Raw samples, as `sigrok-cli -O binary` writes them ("-": standard output).
bool write_raw(Waveform& wave, const std::string& path, std::string& error);
// The samples into a sink, in chunks, as a reader would hand them over.
bool write_samples(Waveform& wave, SampleSink& sink, const std::string& source);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_WAVEFORM_H_
