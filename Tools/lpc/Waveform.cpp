// LPC cycles drawn clock by clock, then as edges in time, then as samples.
#include "lpc/Waveform.h"

#include <algorithm>
#include <cmath>

namespace tarvik::lpc {
namespace {

constexpr std::uint8_t kPulledUp = 0xF;  // LAD with no agent driving it
constexpr std::uint8_t kSyncShortWait = 0x5;
constexpr std::uint8_t kSyncLongWait = 0x6;
// A SYNC value LPC 1.1 leaves undefined, for cycles drawn with one.
constexpr std::uint8_t kSyncReservedValue = 0x3;
constexpr unsigned kAbortClocks = 4;
constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ull;

std::uint8_t sync_value(Sync sync) {
  switch (sync) {
    case Sync::Ready:
      return 0x0;
    case Sync::ReadyMore:
      return 0x9;
    case Sync::Error:
      return 0xA;
    case Sync::Reserved:
    case Sync::None:
      break;
  }
  return kSyncReservedValue;
}

// The MSIZE nibble of a firmware transfer of `bytes` bytes.
std::optional<std::uint8_t> msize_of(std::size_t bytes) {
  switch (bytes) {
    case 1:
      return 0x0;
    case 2:
      return 0x1;
    case 4:
      return 0x2;
    case 16:
      return 0x4;
    case 128:
      return 0x7;
    default:
      return std::nullopt;
  }
}

// A splitmix64 step: the same clock always gets the same jitter.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class ClockList {
 public:
  explicit ClockList(std::vector<BusClock>& out) : out_(out) {}
  void frame(std::uint8_t lad) { out_.push_back({true, lad}); }
  void put(std::uint8_t lad) { out_.push_back({false, static_cast<std::uint8_t>(lad & 0xF)}); }
  // `digits` nibbles of `value`, most significant first, as addresses go.
  void address(std::uint32_t value, unsigned digits) {
    for (unsigned i = digits; i-- > 0;) put(static_cast<std::uint8_t>(value >> (4 * i)));
  }
  // Data goes low nibble first.
  void byte(std::uint8_t value) {
    put(value);
    put(static_cast<std::uint8_t>(value >> 4));
  }
  void turnaround() {
    put(kPulledUp);
    put(kPulledUp);
  }
  void sync(const Cycle& c, Sync final_sync) {
    for (std::uint32_t i = 0; i < c.waits; ++i) put(c.long_wait ? kSyncLongWait : kSyncShortWait);
    if (final_sync != Sync::None) put(sync_value(final_sync));
  }

 private:
  std::vector<BusClock>& out_;
};

}  // namespace

bool draw_cycle(const WaveItem& item, unsigned default_lframe_clocks, std::vector<BusClock>& out,
                std::string& message) {
  const Cycle& c = item.cycle;
  const std::size_t first = out.size();
  ClockList bus(out);
  const unsigned lframe = std::max(1u, item.lframe_clocks.value_or(default_lframe_clocks));
  auto start = [&](std::uint8_t value) {
    for (unsigned i = 1; i < lframe; ++i) bus.frame(kPulledUp);
    bus.frame(value);
  };
  const bool write = c.dir == Direction::Write;
  auto one_byte = [&]() -> bool {
    if (c.data.size() == 1) return true;
    message = std::string(to_string(c.kind)) + " cycles carry one data byte, not " +
              std::to_string(c.data.size());
    return false;
  };
  switch (c.kind) {
    case CycleKind::Io:
    case CycleKind::Memory: {
      const bool io = c.kind == CycleKind::Io;
      if (!one_byte()) return false;
      if (io && c.address > 0xFFFF) {
        message = "an I/O address has 16 bits";
        return false;
      }
      start(0x0);
      bus.put(static_cast<std::uint8_t>((io ? 0x0 : 0x4) | (write ? 0x2 : 0x0)));
      bus.address(c.address, io ? 4 : 8);
      if (write) bus.byte(c.data[0]);
      bus.turnaround();
      bus.sync(c, c.sync);
      if (!write && c.sync != Sync::None) bus.byte(c.data[0]);
      if (c.sync != Sync::None) bus.turnaround();
      break;
    }
    case CycleKind::Firmware: {
      const auto msize = msize_of(c.data.size());
      if (!msize) {
        message =
            "a firmware cycle moves 1, 2, 4, 16 or 128 bytes, not " + std::to_string(c.data.size());
        return false;
      }
      if (c.address > 0xFFFFFFF || c.idsel > 0xF) {
        message = "a firmware cycle's address has 28 bits and its IDSEL 4";
        return false;
      }
      start(write ? 0xE : 0xD);
      bus.put(c.idsel);
      bus.address(c.address, 7);
      bus.put(*msize);
      if (write)
        for (std::uint8_t b : c.data) bus.byte(b);
      bus.turnaround();
      bus.sync(c, c.sync);
      if (!write && c.sync != Sync::None)
        for (std::uint8_t b : c.data) bus.byte(b);
      if (c.sync != Sync::None) bus.turnaround();
      break;
    }
    case CycleKind::Dma: {
      // One transfer of 1, 2 or 4 bytes; a read moves memory to the device,
      // so the host drives its data, a write the device after each SYNC.
      // Every byte but the last ends with ready-more.
      if (c.data.empty() || c.data.size() == 3 || c.data.size() > 4 || c.channel > 7) {
        message = "a DMA cycle moves 1, 2 or 4 bytes on channel 0 to 7";
        return false;
      }
      start(0x0);
      bus.put(static_cast<std::uint8_t>(0x8 | (write ? 0x2 : 0x0)));
      bus.put(c.channel);
      bus.put(static_cast<std::uint8_t>(c.data.size() == 4 ? 0x3 : c.data.size() - 1));
      for (std::size_t i = 0; i < c.data.size(); ++i) {
        const bool last = i + 1 == c.data.size();
        if (!write) bus.byte(c.data[i]);
        bus.turnaround();
        Cycle each = c;
        if (!last) each.waits = 0;
        bus.sync(each, last ? c.sync : Sync::ReadyMore);
        if (write) bus.byte(c.data[i]);
        bus.turnaround();
      }
      break;
    }
    case CycleKind::BusMaster:
      message = "bus-master cycles are not drawn";
      return false;
    case CycleKind::Other:
      // A START value that begins no cycle the host drives: the bus idles
      // after it.
      start(c.start);
      break;
  }
  if (item.abort_after > 0 && first + item.abort_after < out.size()) {
    out.resize(first + item.abort_after);
    for (unsigned i = 0; i < kAbortClocks; ++i) bus.frame(kPulledUp);
  }
  return true;
}

std::vector<WaveItem> with_other_agents(const std::vector<WaveItem>& items, unsigned every) {
  if (every == 0) return items;
  std::vector<WaveItem> out;
  out.reserve(items.size() + items.size() / every);
  std::uint8_t post = 0x10;
  unsigned turn = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(items[i]);
    if ((i + 1) % every != 0) continue;
    WaveItem other;
    Cycle& c = other.cycle;
    c.sync = Sync::Ready;
    switch (turn++ % 3) {
      case 0:
        c.kind = CycleKind::Io;
        c.dir = Direction::Write;
        c.address = 0x80;
        c.data = {post++};
        out.push_back(other);
        break;
      case 1:
        c.kind = CycleKind::Io;
        c.dir = Direction::Write;
        c.address = 0x2E;
        c.data = {0x20};  // the chip ID register
        out.push_back(other);
        c.dir = Direction::Read;
        c.address = 0x2F;
        c.data = {0x55};
        c.waits = 2;
        out.push_back(other);
        break;
      default:
        c.kind = CycleKind::Firmware;
        c.dir = Direction::Read;
        c.address = 0xFFF0000 + ((i * 4) & 0xFFFF);
        c.data = {0xEA, 0x5B, 0xE0, 0x00};
        out.push_back(other);
        break;
    }
  }
  return out;
}

// ---- the waveform -------------------------------------------------------------

std::optional<Waveform> Waveform::make(const std::vector<WaveItem>& items,
                                       const WaveOptions& options, std::string& message) {
  Waveform w;
  w.options_ = options;
  const WaveOptions& o = w.options_;
  if (o.samplerate_hz == 0) {
    message = "the sample rate must be above 0";
    return std::nullopt;
  }
  if (!(o.lclk_hz >= 1.0 && o.lclk_hz <= 1e9)) {
    message = "LCLK must run between 1 Hz and 1 GHz";
    return std::nullopt;
  }
  if (o.unitsize < 1 || o.unitsize > 8) {
    message = "a sample has 1 to 8 bytes";
    return std::nullopt;
  }
  const unsigned bits = o.unitsize * 8;
  const unsigned used[] = {o.bits.lclk,   o.bits.lframe, o.bits.lad[0],
                           o.bits.lad[1], o.bits.lad[2], o.bits.lad[3]};
  for (unsigned i = 0; i < kSignalCount; ++i) {
    if (used[i] >= bits) {
      message = "channel " + std::to_string(used[i]) + " is beyond a sample of " +
                std::to_string(o.unitsize) + " bytes";
      return std::nullopt;
    }
    for (unsigned j = 0; j < i; ++j) {
      if (used[i] == used[j]) {
        message = "two signals on channel " + std::to_string(used[i]);
        return std::nullopt;
      }
    }
  }
  if (o.channel_names.size() > bits) {
    message = "more channel names than a sample has bits";
    return std::nullopt;
  }
  const double period_ps = 1e12 / o.lclk_hz;
  w.period_ps_ = static_cast<std::uint64_t>(std::llround(period_ps));
  w.high_ps_ = w.period_ps_ / 2;
  const double quarter = period_ps / 4;
  if (!(o.jitter_ns >= 0 && o.jitter_ns * 1000 <= quarter)) {
    message = "the clock jitter must be 0 to a quarter of LCLK's period";
    return std::nullopt;
  }
  if (!(o.drive_ns >= 0 && o.drive_ns * 1000 + o.jitter_ns * 2000 < period_ps)) {
    message = "the agents' output delay must be 0 or more, and less than a clock period";
    return std::nullopt;
  }
  for (unsigned s = 0; s < kSignalCount; ++s) {
    if (!(std::abs(o.skew_ns[s]) * 1000 <= quarter)) {
      message = "a probe's skew must be within a quarter of LCLK's period";
      return std::nullopt;
    }
    w.skew_ps_[s] = std::llround(o.skew_ns[s] * 1000);
  }
  w.jitter_max_ps_ = std::llround(o.jitter_ns * 1000);
  w.drive_ps_ = static_cast<std::uint64_t>(std::llround(o.drive_ns * 1000));
  if (o.cut_ns && !(*o.cut_ns >= 0)) {
    message = "the cut must be at 0 ns or later";
    return std::nullopt;
  }

  std::vector<BusClock> clocks;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const unsigned idle = items[i].idle_clocks.value_or(o.idle_clocks);
    clocks.insert(clocks.end(), idle, BusClock{});
    const unsigned lframe = std::max(1u, items[i].lframe_clocks.value_or(o.lframe_clocks));
    w.starts_.push_back(clocks.size() + lframe - 1);
    std::string why;
    if (!draw_cycle(items[i], o.lframe_clocks, clocks, why)) {
      message = "cycle " + std::to_string(i + 1) + ": " + why;
      return std::nullopt;
    }
  }
  if (items.empty()) clocks.insert(clocks.end(), o.idle_clocks, BusClock{});
  clocks.insert(clocks.end(), o.tail_clocks, BusClock{});
  w.clocks_.reserve(clocks.size());
  for (const BusClock& c : clocks)
    w.clocks_.push_back(static_cast<std::uint8_t>((c.lframe_low ? 0 : 0x10) | (c.lad & 0xF)));

  // One period of lead before the first rising edge, one after the last.
  w.end_ps_ = (w.clocks_.size() + 1) * w.period_ps_;
  if (o.cut_ns) {
    w.end_ps_ = std::min<std::uint64_t>(w.end_ps_, static_cast<std::uint64_t>(*o.cut_ns * 1000));
  }
  w.sample_count_ = w.sample_at(w.end_ps_);
  w.rewind();
  return w;
}

StreamInfo Waveform::info(const std::string& source) const {
  StreamInfo info;
  info.samplerate_hz = options_.samplerate_hz;
  info.unitsize = options_.unitsize;
  info.source = source;
  info.channels.resize(options_.unitsize * 8);
  for (std::size_t i = 0; i < info.channels.size(); ++i)
    info.channels[i] =
        i < options_.channel_names.size() ? options_.channel_names[i] : std::to_string(i);
  return info;
}

std::uint64_t Waveform::jitter_ps(std::size_t clock) const {
  if (jitter_max_ps_ == 0) return 0;
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(jitter_max_ps_) + 1;
  return mix(options_.seed ^ (clock * 0x100000001B3ull)) % span;
}

std::uint64_t Waveform::rise_ps(std::size_t clock) const {
  return (clock + 1) * period_ps_ + jitter_ps(clock) - static_cast<std::uint64_t>(jitter_max_ps_);
}

std::uint64_t Waveform::sample_at(std::uint64_t t_ps) const {
  // Sample i is taken at i / rate: the first at or after t is ceil(t * rate).
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(t_ps) * options_.samplerate_hz + (kPsPerSecond - 1);
  return static_cast<std::uint64_t>(scaled / kPsPerSecond);
}

void Waveform::rewind() {
  next_clock_ = 0;
  pending_.clear();
  pending_head_ = 0;
  drawn_all_ = false;
  next_sample_ = 0;
  ahead_.reset();
  // Before the first clock: LCLK low, LFRAME# high, LAD pulled up.
  value_ = 0;
  const auto set = [&](unsigned bit) { value_ |= std::uint64_t{1} << bit; };
  set(options_.bits.lframe);
  for (unsigned b : options_.bits.lad) set(b);
}

void Waveform::draw_clock() {
  const std::size_t k = next_clock_++;
  const std::uint64_t rise = rise_ps(k);
  const std::uint64_t prev_rise = k == 0 ? 0 : rise_ps(k - 1);
  const std::uint8_t was = k == 0 ? 0x1F : clocks_[k - 1];
  const std::uint8_t now = clocks_[k];
  auto at = [&](std::uint64_t t, unsigned signal) {
    const std::int64_t shifted = static_cast<std::int64_t>(t) + skew_ps_[signal];
    return static_cast<std::uint64_t>(std::max<std::int64_t>(shifted, 0));
  };
  // Compact the queue once its read part outgrows the rest.
  if (pending_head_ > 64 && pending_head_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
    pending_head_ = 0;
  }
  const std::size_t from = pending_.size();
  const std::uint64_t drive = prev_rise + drive_ps_;
  if (((was ^ now) & 0x10) != 0)
    pending_.push_back({at(drive, kLframe), kLframe, (now & 0x10) != 0});
  for (unsigned i = 0; i < 4; ++i) {
    if (((was ^ now) >> i & 1) != 0)
      pending_.push_back(
          {at(drive, kLad0 + i), static_cast<std::uint8_t>(kLad0 + i), (now >> i & 1) != 0});
  }
  pending_.push_back({at(rise, kLclk), kLclk, true});
  pending_.push_back({at(rise + high_ps_, kLclk), kLclk, false});
  std::sort(pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(),
            [](const Change& a, const Change& b) { return a.t_ps < b.t_ps; });
  std::inplace_merge(pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_),
                     pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(),
                     [](const Change& a, const Change& b) { return a.t_ps < b.t_ps; });
}

bool Waveform::next_change(Change& out) {
  for (;;) {
    // A change drawn for a later clock can come no earlier than half a
    // period before that clock's nominal edge (skew and jitter are each at
    // most a quarter period), so everything before that is final.
    const std::uint64_t nominal = next_clock_ * period_ps_;
    const std::uint64_t horizon =
        drawn_all_ ? UINT64_MAX : (nominal < period_ps_ / 2 ? 0 : nominal - period_ps_ / 2);
    if (pending_head_ < pending_.size() && pending_[pending_head_].t_ps < horizon) {
      out = pending_[pending_head_++];
      if (out.t_ps >= end_ps_) {
        pending_head_ = pending_.size();
        drawn_all_ = true;
        next_clock_ = clocks_.size();
        return false;
      }
      return true;
    }
    if (drawn_all_) return false;
    if (next_clock_ == clocks_.size()) {
      drawn_all_ = true;
      continue;
    }
    draw_clock();
  }
}

std::size_t Waveform::fill(std::uint8_t* out, std::size_t count) {
  const unsigned unit = options_.unitsize;
  std::size_t done = 0;
  while (done < count && next_sample_ < sample_count_) {
    if (!ahead_) {
      Change c;
      if (next_change(c)) ahead_ = c;
    }
    const std::uint64_t until =
        ahead_ ? std::min(sample_at(ahead_->t_ps), sample_count_) : sample_count_;
    const std::uint64_t n = std::min<std::uint64_t>(until - next_sample_, count - done);
    if (unit == 1) {
      std::fill_n(out + done, n, static_cast<std::uint8_t>(value_));
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t* p = out + (done + i) * unit;
        for (unsigned b = 0; b < unit; ++b) p[b] = static_cast<std::uint8_t>(value_ >> (8 * b));
      }
    }
    done += n;
    next_sample_ += n;
    if (ahead_ && next_sample_ == until && until < sample_count_) {
      const unsigned bit = ahead_->signal == kLclk     ? options_.bits.lclk
                           : ahead_->signal == kLframe ? options_.bits.lframe
                                                       : options_.bits.lad[ahead_->signal - kLad0];
      if (ahead_->level)
        value_ |= std::uint64_t{1} << bit;
      else
        value_ &= ~(std::uint64_t{1} << bit);
      ahead_.reset();
    }
  }
  return done;
}

bool write_samples(Waveform& wave, SampleSink& sink, const std::string& source) {
  wave.rewind();
  if (!sink.begin(wave.info(source))) return false;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  const std::size_t per = buffer.size() / wave.options().unitsize;
  for (;;) {
    const std::size_t n = wave.fill(buffer.data(), per);
    if (n == 0) break;
    if (!sink.samples(buffer.data(), n)) return false;
  }
  sink.end();
  return true;
}

}  // namespace tarvik::lpc
