// The LPC state machine, one clock at a time, and the sampler that feeds it.
//
// A cycle (LPC 1.1, chapter 4): START on the last clock with LFRAME# low;
// then CYCTYPE + DIR (or a firmware cycle's IDSEL), the address most
// significant nibble first, and the data phase. A read turns the bus round
// (TAR, two clocks), waits for the device's SYNC, takes the data (low nibble
// first) and turns the bus back; a write sends the data first. Every cycle
// ends with LFRAME# going low again at the latest, so the decoder starts
// afresh at every START whatever it was in the middle of.
#include "lpc/Decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tarvik::lpc {

namespace {

// START values (LPC 1.1, table 4).
constexpr std::uint8_t kStartTarget = 0x0;
constexpr std::uint8_t kStartMaster0 = 0x2;
constexpr std::uint8_t kStartMaster1 = 0x3;
constexpr std::uint8_t kStartFirmwareRead = 0xD;
constexpr std::uint8_t kStartFirmwareWrite = 0xE;
constexpr std::uint8_t kStartAbort = 0xF;

// SYNC values (LPC 1.1, table 6).
constexpr std::uint8_t kSyncReady = 0x0;
constexpr std::uint8_t kSyncShortWait = 0x5;
constexpr std::uint8_t kSyncLongWait = 0x6;
constexpr std::uint8_t kSyncReadyMore = 0x9;
constexpr std::uint8_t kSyncError = 0xA;

constexpr std::uint8_t kTurnaround = 0xF;

// A firmware cycle's MSIZE: the bytes it moves, 0 for a reserved value.
unsigned msize_bytes(std::uint8_t msize) {
  switch (msize) {
    case 0x0:
      return 1;
    case 0x1:
      return 2;
    case 0x2:
      return 4;
    case 0x4:
      return 16;
    case 0x7:
      return 128;
    default:
      return 0;
  }
}

}  // namespace

Decoder::Decoder(CycleSink& out) : out_(out) { held_.reserve(kMeasuredClocks); }

bool Decoder::clock(const Clock& clock) {
  if (refused_) return false;
  ++stats_.clocks;
  if (clock.lframe_low) ++stats_.lframe_low_clocks;
  if (!measured_) {
    held_.push_back(clock);
    if (held_.size() < kMeasuredClocks) return true;
    measure();
    return !refused_;
  }
  decode(clock);
  if (observer_) observer_(clock);
  return true;
}

void Decoder::finish(std::uint64_t total_samples) {
  if (!measured_) measure();
  if (refused_) return;
  const std::uint64_t last = total_samples == 0 ? 0 : total_samples - 1;
  if (close_pending_) {
    // No edge ended the cycle's last clock: it spans a median period, at
    // most to the recording's end.
    close_pending_ = false;
    cycle_.last_sample = last;
    if (stats_.median_period != 0)
      cycle_.last_sample = std::min(last, previous_sample_ + stats_.median_period - 1);
    emit();
    return;
  }
  if (state_ == State::Start && start_lad_ != kStartAbort) {
    // START seen, and the recording ended before the next clock said what.
    cycle_ = Cycle{};
    cycle_.first_sample = start_sample_;
    cycle_.start = start_lad_;
    cycle_.kind = start_lad_ == kStartFirmwareRead || start_lad_ == kStartFirmwareWrite
                      ? CycleKind::Firmware
                      : CycleKind::Other;
    cycle_.dir = start_lad_ == kStartFirmwareWrite ? Direction::Write : Direction::Read;
    cycle_.problems = kProblemCutShort;
    cycle_open_ = true;
  } else if (state_ == State::Fields) {
    cycle_.problems |= kProblemCutShort;
  }
  if (cycle_open_) {
    cycle_.last_sample = last;
    emit();
  }
  state_ = State::Idle;
}

void Decoder::measure() {
  measured_ = true;
  std::vector<std::uint64_t> periods;
  periods.reserve(held_.size());
  for (std::size_t i = 1; i < held_.size(); ++i)
    periods.push_back(held_[i].sample - held_[i - 1].sample);
  if (!periods.empty()) {
    auto middle = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
    std::nth_element(periods.begin(), middle, periods.end());
    stats_.median_period = *middle;
    stats_.measured_periods = periods.size();
    if (stats_.median_period < kMinSamplesPerPeriod) {
      refused_ = true;
      refusal_ = "LCLK's median period is " + std::to_string(stats_.median_period) +
                 " samples (over its first " + std::to_string(periods.size()) +
                 " periods); decoding needs at least " + std::to_string(kMinSamplesPerPeriod) +
                 " samples a clock";
      held_.clear();
      return;
    }
  }
  for (const Clock& held : held_) {
    decode(held);
    if (observer_) observer_(held);
  }
  held_.clear();
  held_.shrink_to_fit();
}

void Decoder::decode(const Clock& clock) {
  if (close_pending_) {
    close_pending_ = false;
    cycle_.last_sample = clock.sample - 1;
    emit();
  }
  const std::uint64_t period = have_previous_ ? clock.sample - previous_sample_ : 0;
  if (clock.lframe_low) {
    // A START, whatever came before: a host ends a cycle it gives up on by
    // driving LFRAME# low (an abort), and a clock lost between samples must
    // not swallow the next cycle.
    if (cycle_open_) {
      if (state_ == State::Fields) cycle_.problems |= kProblemAborted;
      cycle_.last_sample = clock.sample - 1;
      emit();
    }
    state_ = State::Start;
    start_lad_ = clock.lad;
    start_sample_ = clock.sample;
  } else {
    switch (state_) {
      case State::Idle:
      case State::Skip:
        break;
      case State::Start:
        begin_cycle(clock, period);
        break;
      case State::Fields:
      case State::Trailing:
        check_clock_gap(clock, period);
        field(clock);
        break;
    }
  }
  have_previous_ = true;
  previous_sample_ = clock.sample;
}

void Decoder::set_plan(std::initializer_list<Step> steps) {
  plan_size_ = 0;
  for (const Step& s : steps) plan_[plan_size_++] = s;
  plan_at_ = 0;
  clocks_left_ = plan_[0].clocks;
  state_ = plan_[0].field == Field::TrailingTurnaround ? State::Trailing : State::Fields;
}

void Decoder::plan_data_phase(unsigned bytes) {
  const auto nibbles = static_cast<std::uint16_t>(bytes * 2);
  data_nibbles_ = 0;
  if (cycle_.dir == Direction::Read) {
    set_plan({{Field::Turnaround, 2},
              {Field::Sync, 1},
              {Field::Data, nibbles},
              {Field::TrailingTurnaround, 2}});
  } else {
    set_plan({{Field::Data, nibbles},
              {Field::Turnaround, 2},
              {Field::Sync, 1},
              {Field::TrailingTurnaround, 2}});
  }
}

void Decoder::begin_cycle(const Clock& clock, std::uint64_t period) {
  cycle_ = Cycle{};
  cycle_.first_sample = start_sample_;
  cycle_.start = start_lad_;
  cycle_open_ = true;
  previous_was_wait_ = false;
  switch (start_lad_) {
    case kStartTarget:
      set_plan({{Field::Cyctype, 1}});
      break;
    case kStartMaster0:
    case kStartMaster1:
      // Named, and followed no further: the master drives its own fields.
      cycle_.kind = CycleKind::BusMaster;
      cycle_.cyctype = clock.lad;
      cycle_.dir = (clock.lad & 0x2) != 0 ? Direction::Write : Direction::Read;
      state_ = State::Skip;
      return;
    case kStartFirmwareRead:
    case kStartFirmwareWrite:
      cycle_.kind = CycleKind::Firmware;
      cycle_.dir = start_lad_ == kStartFirmwareWrite ? Direction::Write : Direction::Read;
      set_plan({{Field::Idsel, 1}, {Field::Address, 7}, {Field::Msize, 1}});
      break;
    case kStartAbort:
      // The end of an abort: no cycle.
      cycle_open_ = false;
      state_ = State::Idle;
      return;
    default:
      cycle_.kind = CycleKind::Other;
      cycle_.problems |= kProblemReservedStart;
      state_ = State::Skip;
      return;
  }
  check_clock_gap(clock, period);
  field(clock);
}

void Decoder::field(const Clock& clock) {
  const std::uint8_t lad = clock.lad;
  const Field current = plan_[plan_at_].field;
  bool consumed = true;
  bool wait = false;
  switch (current) {
    case Field::Cyctype: {
      cycle_.cyctype = lad;
      cycle_.dir = (lad & 0x2) != 0 ? Direction::Write : Direction::Read;
      // Bit 0 is reserved, and driven 0.
      if ((lad & 0x1) != 0) cycle_.problems |= kProblemReservedType;
      switch (lad >> 2) {
        case 0:
          cycle_.kind = CycleKind::Io;
          set_plan({{Field::Address, 4}});
          break;
        case 1:
          cycle_.kind = CycleKind::Memory;
          set_plan({{Field::Address, 8}});
          break;
        case 2:
          cycle_.kind = CycleKind::Dma;
          set_plan({{Field::Channel, 1}, {Field::Size, 1}});
          break;
        default:
          cycle_.kind = CycleKind::Other;
          cycle_.problems |= kProblemReservedType;
          state_ = State::Skip;
          break;
      }
      return;
    }
    case Field::Idsel:
      cycle_.idsel = lad;
      break;
    case Field::Address:
      cycle_.address = (cycle_.address << 4) | lad;
      ++cycle_.address_nibbles;
      break;
    case Field::Msize: {
      cycle_.msize = lad;
      const unsigned bytes = msize_bytes(lad);
      if (bytes == 0) {
        cycle_.problems |= kProblemReservedType;
        state_ = State::Skip;
      } else {
        plan_data_phase(bytes);
      }
      return;
    }
    case Field::Channel:
      cycle_.channel = lad;
      break;
    case Field::Size:
      cycle_.size = lad;
      break;
    case Field::Turnaround:
    case Field::TrailingTurnaround:
      if (lad != kTurnaround) cycle_.problems |= kProblemTurnaround;
      break;
    case Field::Sync:
      switch (lad) {
        case kSyncShortWait:
        case kSyncLongWait:
          ++cycle_.waits;
          if (lad == kSyncLongWait) cycle_.long_wait = true;
          wait = true;
          consumed = false;
          break;
        case kSyncReady:
          cycle_.sync = Sync::Ready;
          break;
        case kSyncReadyMore:
          cycle_.sync = Sync::ReadyMore;
          // Defined for DMA only.
          if (cycle_.kind != CycleKind::Dma) cycle_.problems |= kProblemReservedSync;
          break;
        case kSyncError:
          // The data still follows (LPC 1.1, 4.2.1.8).
          cycle_.sync = Sync::Error;
          break;
        default:
          // Nothing after a reserved SYNC can be trusted to be this cycle's.
          cycle_.sync = Sync::Reserved;
          cycle_.problems |= kProblemReservedSync;
          state_ = State::Skip;
          return;
      }
      break;
    case Field::Data:
      // Low nibble first; a byte is the cycle's once both are in, so a
      // cycle cut between them shows no half-known byte.
      if (data_nibbles_ % 2 == 0) {
        low_nibble_ = lad;
      } else {
        cycle_.data.push_back(static_cast<std::uint8_t>(low_nibble_ | (lad << 4)));
      }
      ++data_nibbles_;
      break;
  }
  previous_was_wait_ = wait;
  if (!consumed || --clocks_left_ != 0) return;
  next_field(current);
}

void Decoder::next_field(Field finished) {
  if (++plan_at_ < plan_size_) {
    clocks_left_ = plan_[plan_at_].clocks;
    if (plan_[plan_at_].field == Field::TrailingTurnaround) state_ = State::Trailing;
    return;
  }
  if (finished == Field::Msize) return;  // planned anew
  if (finished == Field::Address) {
    // I/O and memory cycles move one byte.
    plan_data_phase(1);
    return;
  }
  if (finished == Field::TrailingTurnaround) {
    // Emitted at the next edge, which ends the cycle's last clock.
    close_pending_ = true;
    state_ = State::Idle;
    return;
  }
  // DMA: named with its channel and size, and followed no further.
  state_ = State::Skip;
}

void Decoder::check_clock_gap(const Clock& clock, std::uint64_t period) {
  // Only the clocks that carry the cycle's content: a turnaround lost after
  // the data changes nothing.
  if (state_ != State::Fields || stats_.median_period == 0) return;
  if (period <= 2 * stats_.median_period) return;
  // A clock pulse narrower than a sample leaves a long period behind. The
  // clock may also just have paused: a bit-banging host stretches its
  // clocks at will, and may drive LFRAME# and LAD at different moments of
  // one clock. An edge was lost when the period shows LAD driven twice (two
  // changes more than half a clock apart: skew between the lines is far
  // less) or LFRAME# going low and back, or inside SYNC waits, where a lost
  // clock of the same value shows nothing but miscounts the waits.
  const bool driven_twice =
      (clock.changed && (clock.last_change - clock.first_change) * 2 > stats_.median_period) ||
      clock.lframe_changes >= 2;
  const bool in_waits = plan_[plan_at_].field == Field::Sync && previous_was_wait_;
  if (driven_twice || in_waits) cycle_.problems |= kProblemClockGap;
}

void Decoder::emit() {
  ++stats_.cycles;
  if (cycle_.problems != kProblemNone) ++stats_.cycles_with_problems;
  out_.cycle(cycle_);
  cycle_open_ = false;
}

SignalFinder fixed_signals(const LpcSignals& signals) {
  return [signals](const StreamInfo&, LpcSignals& out, std::string&) {
    out = signals;
    return true;
  };
}

ClockSampler::ClockSampler(Decoder& decoder, SignalFinder find_signals)
    : decoder_(decoder), find_signals_(std::move(find_signals)) {}

bool ClockSampler::begin(const StreamInfo& info) {
  info_ = info;
  if (info.unitsize < 1 || info.unitsize > 8) {
    channel_error_ = "unitsize " + std::to_string(info.unitsize) + " is not 1 to 8";
    return false;
  }
  if (!find_signals_(info, signals_, channel_error_)) return false;
  const unsigned bits = info.unitsize * 8;
  const unsigned wanted[] = {signals_.lclk,   signals_.lframe, signals_.lad[0],
                             signals_.lad[1], signals_.lad[2], signals_.lad[3]};
  for (unsigned bit : wanted) {
    if (bit >= bits) {
      channel_error_ =
          "bit " + std::to_string(bit) + " is past the sample's " + std::to_string(bits) + " bits";
      return false;
    }
  }
  clk_mask_ = std::uint64_t{1} << signals_.lclk;
  frame_mask_ = std::uint64_t{1} << signals_.lframe;
  lad_mask_ = 0;
  for (unsigned bit : signals_.lad) lad_mask_ |= std::uint64_t{1} << bit;
  watch_mask_ = lad_mask_ | frame_mask_;
  if (info.unitsize == 1) {
    for (unsigned v = 0; v < 256; ++v) {
      const Clock c = decode_lines(v);
      lut_[v] = static_cast<std::uint8_t>(c.lad | (c.lframe_low ? 0x10 : 0));
    }
  }
  return true;
}

Clock ClockSampler::decode_lines(std::uint64_t value) const {
  Clock c;
  for (unsigned k = 0; k < 4; ++k)
    c.lad = static_cast<std::uint8_t>(c.lad | (((value >> signals_.lad[k]) & 1) << k));
  c.lframe_low = (value & frame_mask_) == 0;
  return c;
}

// One sample: an edge of LCLK, a change of the other lines, or nothing.
inline bool ClockSampler::step(std::uint64_t value) {
  const std::uint64_t index = index_++;
  if (index == 0) {
    previous_ = value;
    return true;
  }
  const std::uint64_t changed = value ^ previous_;
  if (changed != 0) {
    if ((changed & clk_mask_) != 0) {
      lclk_toggled_ = true;
      if ((value & clk_mask_) != 0) {
        Clock c;
        if (info_.unitsize == 1) {
          const std::uint8_t lines = lut_[previous_ & 0xFF];
          c.lad = lines & 0xF;
          c.lframe_low = (lines & 0x10) != 0;
        } else {
          c = decode_lines(previous_);
        }
        c.sample = index;
        c.changed = changed_;
        c.first_change = first_change_;
        c.last_change = last_change_;
        c.lframe_changes = lframe_changes_;
        changed_ = false;
        lframe_changes_ = 0;
        if (!decoder_.clock(c)) {
          stopped_ = true;
          previous_ = value;
          return false;
        }
      }
    }
    // A change on the edge's own sample is the next clock's.
    if ((changed & lad_mask_) != 0) {
      if (!changed_) first_change_ = index;
      changed_ = true;
      last_change_ = index;
    }
    if ((changed & frame_mask_) != 0 && lframe_changes_ < 2) ++lframe_changes_;
  }
  previous_ = value;
  return true;
}

bool ClockSampler::bytes1(const std::uint8_t* data, std::size_t count) {
  std::size_t i = 0;
  if (index_ == 0 && count != 0) {
    if (!step(data[0])) return false;
    i = 1;
  }
  if constexpr (std::endian::native == std::endian::little) {
    // Eight samples at a time. Only a sample whose LPC lines differ from
    // the one before it does anything, so the others are stepped over: the
    // changes in a word are found at once and taken in order, each with the
    // sample before it as its previous value.
    const std::uint64_t lanes = 0x0101010101010101ULL * ((clk_mask_ | watch_mask_) & 0xFF);
    for (; i + 8 <= count; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t before = (word << 8) | (previous_ & 0xFF);
      std::uint64_t diff = (word ^ before) & lanes;
      const std::uint64_t base = index_;
      while (diff != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(diff)) / 8;
        previous_ = (before >> (8 * k)) & 0xFF;
        index_ = base + k;
        if (!step(data[i + k])) return false;
        diff &= ~(std::uint64_t{0xFF} << (8 * k));
      }
      previous_ = word >> 56;
      index_ = base + 8;
    }
  }
  for (; i < count; ++i)
    if (!step(data[i])) return false;
  return true;
}

bool ClockSampler::samples(const std::uint8_t* data, std::size_t count) {
  if (stopped_) return false;
  if (info_.unitsize == 1) return bytes1(data, count);
  const unsigned size = info_.unitsize;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t value = 0;
    for (unsigned b = 0; b < size; ++b) value |= std::uint64_t{data[i * size + b]} << (8 * b);
    if (!step(value)) return false;
  }
  return true;
}

bool ClockSampler::repeat(std::uint64_t value, std::uint64_t count) {
  if (stopped_) return false;
  if (count == 0) return true;
  if (!step(value)) return false;
  index_ += count - 1;
  return true;
}

void ClockSampler::end() {
  if (ended_ || stopped_) return;
  ended_ = true;
  decoder_.finish(index_);
}

std::string problem_names(std::uint32_t problems) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {kProblemTurnaround, "turnaround"},      {kProblemReservedType, "reserved-type"},
      {kProblemReservedSync, "reserved-sync"}, {kProblemAborted, "aborted"},
      {kProblemCutShort, "cut-short"},         {kProblemClockGap, "clock-gap"},
      {kProblemSyncTimeout, "sync-timeout"},   {kProblemReservedStart, "reserved-start"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((problems & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace tarvik::lpc
