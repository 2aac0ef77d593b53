// An analyzer's recording decoded into the accesses check compares.
#include "capture/RecordingCapture.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "capture/Sources.h"
#include "lpc/CycleOutput.h"
#include "lpc/Decoder.h"
#include "lpc/Readers.h"

namespace tarvik::capture {

namespace {

// Standard input as check names it: "-" or the device.
std::string source_path(const std::string& path) { return path == "-" ? "/dev/stdin" : path; }

std::optional<CaptureFormat> sniff(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) return CaptureFormat::Session;
  std::size_t i = 0;
  while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  if (i < size && data[i] == '$') return CaptureFormat::Vcd;
  return std::nullopt;
}

// The clocks an I/O or memory cycle's fields take (LPC 1.1), SYNC's waits
// being what is left of `clocks`: START, the type, the address, then a
// write's data before its turnaround and SYNC, a read's after them.
std::vector<std::pair<std::string, unsigned>> fields_of(bool io, bool write, unsigned clocks) {
  const unsigned fixed = io ? 13 : 17;
  const unsigned sync = clocks > fixed ? clocks - fixed + 1 : 1;
  std::vector<std::pair<std::string, unsigned>> f = {
      {"START", 1}, {"CYCTYPE", 1}, {"ADDR", io ? 4 : 8}};
  if (write) f.emplace_back("DATA", 2);
  f.emplace_back("TAR", 2);
  f.emplace_back("SYNC", sync);
  if (!write) f.emplace_back("DATA", 2);
  f.emplace_back("TAR", 2);
  return f;
}

// The last clocks the decoder took, for the clocks of the cycle it hands on.
class ClockRing {
 public:
  static constexpr std::size_t kClocks = 256;
  // Clocks before START kept with a cycle.
  static constexpr unsigned kLead = 2;
  void push(const lpc::Clock& c) {
    ring_[next_ % kClocks] = {c.sample,
                              static_cast<std::uint8_t>(c.lad | (c.lframe_low ? 0 : 0x10))};
    ++next_;
  }
  // The clocks from sample `first` to `last`, and up to kLead before.
  void take(std::uint64_t first, std::uint64_t last, CycleClocks& out) const {
    out.lines.clear();
    const std::size_t begin = next_ - std::min(next_, kClocks);
    std::size_t start = next_;
    for (std::size_t i = begin; i < next_; ++i) {
      if (ring_[i % kClocks].sample >= first) {
        start = i;
        break;
      }
    }
    const std::size_t from = start - std::min<std::size_t>(kLead, start - begin);
    out.lead = static_cast<unsigned>(start - from);
    for (std::size_t i = from; i < next_ && ring_[i % kClocks].sample <= last; ++i)
      out.lines.push_back(ring_[i % kClocks].lines);
  }

 private:
  struct Entry {
    std::uint64_t sample = 0;
    std::uint8_t lines = 0;
  };
  std::array<Entry, kClocks> ring_{};
  std::size_t next_ = 0;
};

// Each decoded cycle: an I/O or memory cycle the host finished is an access.
// An aborted cycle never reached its device, and one the recording cut
// short has no data: both are counted, not compared.
class AccessMaker final : public lpc::CycleSink {
 public:
  AccessMaker(const RecordingAccessFn& take, RecordingFacts& facts, const ClockRing& ring)
      : take_(take), facts_(facts), ring_(ring) {}
  void cycle(const lpc::Cycle& c) override {
    const std::uint64_t number = ++facts_.cycles;
    if (c.kind != lpc::CycleKind::Io && c.kind != lpc::CycleKind::Memory) return;
    if ((c.problems & (lpc::kProblemAborted | lpc::kProblemCutShort)) != 0 || c.data.size() != 1)
      return;
    if (c.problems != lpc::kProblemNone) {
      if (facts_.unsound++ == 0) {
        facts_.first_unsound = number;
        facts_.first_unsound_problem = lpc::problem_names(c.problems);
      }
    }
    CaptureAccess a;
    a.line = number;
    a.space = c.kind == lpc::CycleKind::Io ? sim::Space::Io : sim::Space::Mem;
    a.dir = c.dir == lpc::Direction::Write ? sim::Dir::Write : sim::Dir::Read;
    a.width = 8;
    a.address = c.kind == lpc::CycleKind::Io ? (c.address & 0xFFFF) : c.address;
    a.value = c.data[0];
    if (samplerate_ != 0) a.t_ps = picoseconds(c.first_sample);
    ++facts_.accesses;
    ring_.take(c.first_sample, c.last_sample, clocks_);
    take_(a, c, clocks_);
  }
  void set_samplerate(std::uint64_t hz) { samplerate_ = hz; }

 private:
  [[nodiscard]] std::uint64_t picoseconds(std::uint64_t sample) const {
    // Whole seconds apart so that a long recording at a high rate does not
    // overflow.
    const std::uint64_t seconds = sample / samplerate_;
    const std::uint64_t rest = sample % samplerate_;
    return seconds * 1'000'000'000'000ULL +
           static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * 1'000'000'000'000ULL /
                                      samplerate_);
  }

  const RecordingAccessFn& take_;
  RecordingFacts& facts_;
  const ClockRing& ring_;
  CycleClocks clocks_;
  std::uint64_t samplerate_ = 0;
};

// Learns the sample rate once the stream has begun, for the cycles' times.
class RateTap final : public lpc::SampleSink {
 public:
  RateTap(lpc::ClockSampler& next, AccessMaker& maker) : next_(next), maker_(maker) {}
  bool begin(const lpc::StreamInfo& info) override {
    maker_.set_samplerate(info.samplerate_hz);
    return next_.begin(info);
  }
  bool samples(const std::uint8_t* data, std::size_t count) override {
    return next_.samples(data, count);
  }
  bool repeat(std::uint64_t value, std::uint64_t count) override {
    return next_.repeat(value, count);
  }
  void end() override { next_.end(); }

 private:
  lpc::ClockSampler& next_;
  AccessMaker& maker_;
};

}  // namespace

void WireStore::add(const CaptureAccess& access, const CycleClocks& clocks) {
  Entry e;
  e.line = access.line;
  e.timed = access.t_ps.has_value();
  e.t_ps = access.t_ps.value_or(0);
  e.address = access.address;
  e.value = static_cast<std::uint8_t>(access.value);
  e.io = access.space == sim::Space::Io;
  e.write = access.dir == sim::Dir::Write;
  e.lead = static_cast<std::uint8_t>(clocks.lead);
  // A cycle of more than 255 clocks (long SYNC waits) keeps its first 255.
  e.count = static_cast<std::uint8_t>(std::min<std::size_t>(clocks.lines.size(), 255));
  e.offset = static_cast<std::uint32_t>(pool_.size());
  pool_.insert(pool_.end(), clocks.lines.begin(), clocks.lines.begin() + e.count);
  index_.push_back(e);
}

std::vector<CycleWires> WireStore::around(std::uint64_t line, std::size_t before) const {
  const auto at = std::lower_bound(index_.begin(), index_.end(), line,
                                   [](const Entry& e, std::uint64_t l) { return e.line < l; });
  if (at == index_.end() || at->line != line) return {};
  std::vector<CycleWires> out;
  for (auto e =
           at - std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(before), at - index_.begin());
       e != at + 1; ++e) {
    CycleWires w;
    w.line = e->line;
    if (e->timed) w.t_ps = e->t_ps;
    w.title = std::string(e->io ? "io " : "mem ") + (e->write ? "W8 " : "R8 ") +
              sim::hex(e->address, e->io ? 4 : 8) + (e->write ? " <- " : " -> ") +
              sim::hex(e->value, 2);
    w.clocks.lead = e->lead;
    w.clocks.lines.assign(pool_.begin() + e->offset, pool_.begin() + e->offset + e->count);
    w.fields = fields_of(e->io, e->write, e->count > e->lead ? e->count - e->lead : 0);
    w.diverging = e == at;
    out.push_back(std::move(w));
  }
  return out;
}

RecordingProbe::RecordingProbe() = default;
RecordingProbe::~RecordingProbe() = default;
RecordingProbe::RecordingProbe(RecordingProbe&&) noexcept = default;
RecordingProbe& RecordingProbe::operator=(RecordingProbe&&) noexcept = default;

RecordingProbe probe_recording(const std::string& path, const lpc::RecordingOptions& options) {
  RecordingProbe probe;
  if (options.samplerate_hz || options.unitsize) {
    probe.format = CaptureFormat::Raw;
    return probe;
  }
  std::string message;
  probe.source = open_capture_source(source_path(path), probe.plain_size, message);
  CaptureSource* source = probe.source.get();
  if (!source) {
    probe.error = {path, 0, 0, "", message};
    return probe;
  }
  std::uint8_t head[64];
  std::size_t have = 0;
  while (have < sizeof head) {
    std::size_t got = 0;
    if (!source->read(reinterpret_cast<char*>(head) + have, sizeof head - have, got)) {
      probe.error = {path, 0, 0, "", source->error};
      return probe;
    }
    if (got == 0) break;
    have += got;
  }
  probe.format = sniff(head, have);
  // A pipe keeps what was read, to serve it again to the reader that follows.
  if (!source->rewind()) probe.error = {path, 0, 0, "", source->error};
  return probe;
}

std::unique_ptr<CaptureReader> open_probed_reader(RecordingProbe& probe, const std::string& path,
                                                  std::optional<CaptureFormat> format,
                                                  inputs::InputError& error) {
  if (probe.source)
    return CaptureReader::open(std::move(probe.source), probe.plain_size, path, format, error);
  return CaptureReader::open(source_path(path), format, error);
}

bool read_recording_capture(RecordingProbe& probe, const std::string& path, CaptureFormat format,
                            const lpc::RecordingOptions& options, const RecordingAccessFn& take,
                            RecordingFacts& facts, inputs::InputError& error,
                            std::vector<inputs::InputError>& warnings) {
  facts = {};
  ClockRing ring;
  AccessMaker maker(take, facts, ring);
  lpc::Decoder decoder(maker);
  decoder.observe([&ring](const lpc::Clock& c) { ring.push(c); });
  lpc::ClockSampler sampler(decoder, lpc::signals_by_mapping(options.channels));
  RateTap tap(sampler, maker);
  lpc::RecordingError failure;
  bool read = false;
  if (format == CaptureFormat::Session) {
    if (path == "-" || path == "/dev/stdin") {
      error = {path, 0, 0, "",
               "a sigrok session file cannot be read from standard input: libsigrok opens it "
               "as a zip file; give its path"};
      return false;
    }
    lpc::RecordingOptions session = options;
    session.format = lpc::RecordingFormat::Session;
    read = lpc::read_recording(path, session, tap, failure);
  } else {
    std::unique_ptr<CaptureSource> source = std::move(probe.source);
    if (!source) {
      std::optional<std::uint64_t> plain_size;
      std::string message;
      source = open_capture_source(source_path(path), plain_size, message);
      if (!source) {
        error = {path, 0, 0, "", message};
        return false;
      }
    }
    CaptureSource* from = source.get();
    lpc::ByteSource in(
        [from](std::uint8_t* into, std::size_t size, std::size_t& got, std::string& why) {
          if (from->read(reinterpret_cast<char*>(into), size, got)) return true;
          why = from->error;
          return false;
        },
        path == "-" ? "standard input" : path);
    if (format == CaptureFormat::Vcd) {
      read = lpc::read_vcd(in, options.channels, tap, failure);
    } else if (!options.samplerate_hz || !options.unitsize) {
      error = {path, 0, 0, "", "raw samples need both --samplerate and --unitsize"};
      return false;
    } else {
      read = lpc::read_raw(in, *options.samplerate_hz, *options.unitsize, tap, failure);
    }
  }
  probe.source.reset();
  facts.samplerate_hz = sampler.info().samplerate_hz;
  facts.samples = sampler.sample_count();
  if (!sampler.channel_error().empty()) {
    error = {path, 0, 0, "", "the LPC signals: " + sampler.channel_error()};
    return false;
  }
  if (!read) {
    std::string where = failure.where;
    if (where.rfind(path, 0) == 0) where = where.substr(path.size());
    if (!where.empty() && where.front() == ':') where = where.substr(1);
    error = {path, 0, 0, "", (where.empty() ? "" : where + ": ") + failure.message};
    return false;
  }
  if (decoder.refused()) {
    error = {path, 0, 0, "", decoder.refusal()};
    return false;
  }
  if (facts.cycles == 0) {
    const lpc::DecoderStats& s = decoder.stats();
    std::string why = "holds no LPC cycle: ";
    if (!sampler.lclk_toggled())
      why += "LCLK never changes in its " + std::to_string(facts.samples) + " samples";
    else if (s.lframe_low_clocks == 0)
      why += "LFRAME# is never low in its " + std::to_string(s.clocks) + " clocks";
    else
      why += "no START follows LFRAME# low in its " + std::to_string(s.clocks) + " clocks";
    error = {path, 0, 0, "", why};
    return false;
  }
  if (facts.unsound != 0) {
    warnings.push_back({path, 0, 0, "",
                        std::to_string(facts.unsound) +
                            " I/O or memory cycles were decoded with a problem and compared as "
                            "read, the first at cycle " +
                            std::to_string(facts.first_unsound) + " (" +
                            facts.first_unsound_problem +
                            "): a lost clock edge or noise on the wires may have misread them"});
  }
  return true;
}

}  // namespace tarvik::capture
