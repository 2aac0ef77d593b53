// The LPC decoder (Intel's LPC Interface, revision 1.1), in two stages:
//
// - ClockSampler takes a recording's samples and finds LCLK's rising edges.
//   At each it takes LAD[3:0] and LFRAME# from the last sample before the
//   edge: a device drives the next value right after the edge, so the first
//   sample at or after it may already hold the next clock's value.
// - Decoder is a state machine pushed one clock at a time. It knows nothing
//   of samples or files, only clocks and where they were, so every cycle it
//   makes points back at the stretch of samples it came from.
#ifndef TARVIK_LPC_DECODER_H_
#define TARVIK_LPC_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "lpc/Cycle.h"
#include "lpc/Recording.h"
#include "lpc/Samples.h"

namespace tarvik::lpc {

// One LCLK rising edge, and what LAD and LFRAME# did in the clock it ends.
struct Clock {
  std::uint64_t sample = 0;  // the first sample with LCLK high
  std::uint8_t lad = 0;      // LAD[3:0] on the last sample before the edge
  bool lframe_low = false;   // LFRAME# on that sample
  // Where LAD changed since the previous edge: the first and last sample
  // that differ from the one before them (valid when `changed`).
  bool changed = false;
  std::uint64_t first_change = 0;
  std::uint64_t last_change = 0;
  // How often LFRAME# changed since the previous edge (at most 2 counted).
  std::uint8_t lframe_changes = 0;
};

class CycleSink {
 public:
  virtual ~CycleSink() = default;
  virtual void cycle(const Cycle& cycle) = 0;
};

// What the decoder saw, for the summary and for naming why a recording held
// no cycle.
struct DecoderStats {
  std::uint64_t clocks = 0;
  std::uint64_t lframe_low_clocks = 0;
  std::uint64_t cycles = 0;
  std::uint64_t cycles_with_problems = 0;
  // LCLK's median period in samples, measured over the first clocks
  // (kMeasuredClocks); 0 until measured or with fewer than two clocks.
  std::uint64_t median_period = 0;
  std::uint64_t measured_periods = 0;
};

class Decoder {
 public:
  // LCLK's period is measured over this many clocks before anything is
  // decoded; the clocks are held meanwhile, then decoded in order.
  static constexpr std::size_t kMeasuredClocks = 1024;
  // The fewest samples a median clock period may have: with fewer, the
  // sample before an edge may belong to the clock before.
  static constexpr std::uint64_t kMinSamplesPerPeriod = 3;

  explicit Decoder(CycleSink& out);

  // The next rising edge. False once the recording is refused (too few
  // samples a clock); the caller should stop feeding then.
  bool clock(const Clock& clock);
  // After the last clock; `total_samples` is the recording's length. A cycle
  // still open is cut short there.
  void finish(std::uint64_t total_samples);

  // Called with every clock once the decoder has taken it, after any cycle
  // that clock ended was handed on: a picture of the wires can keep the
  // clocks of the cycles as they pass.
  using ClockObserver = std::function<void(const Clock&)>;
  void observe(ClockObserver observer) { observer_ = std::move(observer); }

  [[nodiscard]] bool refused() const { return refused_; }
  // Why, with the numbers: set when refused().
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  [[nodiscard]] const DecoderStats& stats() const { return stats_; }

 private:
  enum class State : std::uint8_t { Idle, Start, Fields, Trailing, Skip };
  enum class Field : std::uint8_t {
    Cyctype,
    Idsel,
    Address,
    Msize,
    Channel,
    Size,
    Turnaround,
    Sync,
    Data,
    TrailingTurnaround,
  };

  struct Step {
    Field field;
    std::uint16_t clocks;
  };

  void measure();
  void decode(const Clock& clock);
  void begin_cycle(const Clock& clock, std::uint64_t period);
  void field(const Clock& clock);
  void set_plan(std::initializer_list<Step> steps);
  void plan_data_phase(unsigned bytes);
  void next_field(Field finished);
  void check_clock_gap(const Clock& clock, std::uint64_t period);
  void emit();

  CycleSink& out_;
  ClockObserver observer_;
  DecoderStats stats_;
  bool refused_ = false;
  std::string refusal_;
  std::vector<Clock> held_;
  bool measured_ = false;

  State state_ = State::Idle;
  Cycle cycle_;
  // The fields still to come, in order, with how many clocks each.
  Step plan_[4] = {};
  unsigned plan_size_ = 0;
  unsigned plan_at_ = 0;
  unsigned clocks_left_ = 0;
  unsigned data_nibbles_ = 0;
  std::uint8_t low_nibble_ = 0;  // the data byte's low nibble, until its high one
  bool have_previous_ = false;
  std::uint64_t previous_sample_ = 0;
  bool previous_was_wait_ = false;
  std::uint8_t start_lad_ = 0;
  std::uint64_t start_sample_ = 0;
  bool cycle_open_ = false;     // cycle_ holds a cycle not yet emitted
  bool close_pending_ = false;  // emitted at the next edge, which ends its last clock
};

// Where the LPC signals are in a recording's samples, once its stream is
// known: false with the message set when they cannot be found.
using SignalFinder =
    std::function<bool(const StreamInfo& info, LpcSignals& out, std::string& message)>;

// Finds them with find_lpc_signals() and `mapping` ("" for the usual names).
SignalFinder signals_by_mapping(std::string mapping);
// Takes them as given.
SignalFinder fixed_signals(const LpcSignals& signals);

// A SampleSink that finds the LPC signals among the recording's channels,
// samples them at LCLK's rising edges and feeds a Decoder.
class ClockSampler : public SampleSink {
 public:
  ClockSampler(Decoder& decoder, SignalFinder find_signals);

  bool begin(const StreamInfo& info) override;
  bool samples(const std::uint8_t* data, std::size_t count) override;
  bool repeat(std::uint64_t value, std::uint64_t count) override;
  void end() override;

  // The recording's stream, once begun.
  [[nodiscard]] const StreamInfo& info() const { return info_; }
  [[nodiscard]] const LpcSignals& signals() const { return signals_; }
  // Set when the channels could not be mapped.
  [[nodiscard]] const std::string& channel_error() const { return channel_error_; }
  [[nodiscard]] std::uint64_t sample_count() const { return index_; }
  [[nodiscard]] bool ended() const { return ended_; }
  // Whether LCLK changed at all.
  [[nodiscard]] bool lclk_toggled() const { return lclk_toggled_; }

 private:
  bool step(std::uint64_t value);
  bool bytes1(const std::uint8_t* data, std::size_t count);
  // LAD and LFRAME# of one sample.
  [[nodiscard]] Clock decode_lines(std::uint64_t value) const;

  Decoder& decoder_;
  SignalFinder find_signals_;
  StreamInfo info_;
  LpcSignals signals_;
  std::string channel_error_;
  std::uint64_t clk_mask_ = 0;
  std::uint64_t frame_mask_ = 0;
  std::uint64_t lad_mask_ = 0;
  std::uint64_t watch_mask_ = 0;  // LAD and LFRAME#
  std::uint8_t lut_[256] = {};    // unitsize 1: a sample's LAD nibble, LFRAME# in bit 4
  std::uint64_t index_ = 0;       // samples seen so far
  std::uint64_t previous_ = 0;
  bool changed_ = false;
  std::uint64_t first_change_ = 0;
  std::uint64_t last_change_ = 0;
  std::uint8_t lframe_changes_ = 0;
  bool lclk_toggled_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

// Turns `problems` into their names, comma-separated, "" for none:
// "turnaround", "reserved-type", "reserved-sync", "aborted", "cut-short",
// "clock-gap", "sync-timeout", "reserved-start".
std::string problem_names(std::uint32_t problems);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_DECODER_H_
