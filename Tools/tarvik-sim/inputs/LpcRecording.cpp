// Reading the recording options, and a recording decoded into cycles.
#include "inputs/LpcRecording.h"

#include <cstdio>
#include <utility>

namespace tarvik::inputs {
namespace {

// Text appended piece by piece: GCC 12 at -O3 sees a false overlap
// (-Wrestrict) in chains of std::string's operator+.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  // The fold over the comma operator appends the parts from left to right. Each part must convert
  // to a string_view, so numbers go through std::to_string first.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// T appears only in the return type and cannot be deduced, so callers name it, as in
// fail<std::uint64_t>(...).
template <typename T>
Parsed<T> fail(std::string what) {
  return {std::nullopt, {std::move(what)}};
}

// A rate as people write one: "24 MHz", "1 GHz", "33.333 MHz".
std::string hz_text(double hz) {
  // Largest unit first: the loop takes the first one that fits.
  static constexpr std::pair<double, const char*> kUnits[] = {
      {1e9, "GHz"}, {1e6, "MHz"}, {1e3, "kHz"}, {1, "Hz"}};
  for (const auto& [scale, unit] : kUnits) {
    // 24000000 is below 1e9 and skips GHz, then stops at MHz. The Hz entry is never skipped, so
    // 0.5 prints as "0.5 Hz".
    if (hz < scale && scale != 1) continue;
    char text[48];
    // Six significant digits without trailing zeros: 24000000 gives "24 MHz", 33333333 gives
    // "33.3333 MHz".
    std::snprintf(text, sizeof text, "%.6g %s", hz / scale, unit);
    return text;
  }
  return "0 Hz";
}

// "channel 4", or "channel 4 (LCLK)" where the channel has a name of its own.
std::string channel_text(const lpc::StreamInfo& info, unsigned bit) {
  const std::string number = std::to_string(bit);
  // The bound comes first, since `bit` may lie past the names the stream gave. A channel named
  // after its own number, "4" for bit 4, gets no parentheses.
  if (bit < info.channels.size() && !info.channels[bit].empty() && info.channels[bit] != number)
    return cat("channel ", number, " (", info.channels[bit], ")");
  return cat("channel ", number);
}

// Tells the caller the stream once the sampler has taken it.
class StreamStart : public lpc::SampleSink {
 public:
  StreamStart(lpc::ClockSampler& sampler, const std::function<void(const lpc::StreamInfo&)>& begun)
      : sampler_(sampler), begun_(begun) {}
  bool begin(const lpc::StreamInfo& info) override {
    // The sampler decides first, so a stream it refuses is never announced to the caller.
    if (!sampler_.begin(info)) return false;
    // An empty std::function throws when called, and `begun` is empty by default.
    if (begun_) begun_(info);
    return true;
  }
  bool samples(const std::uint8_t* data, std::size_t count) override {
    return sampler_.samples(data, count);
  }
  bool repeat(std::uint64_t value, std::uint64_t count) override {
    return sampler_.repeat(value, count);
  }
  void end() override { sampler_.end(); }

 private:
  // Both members are references, so the sampler and the callback must outlive this object; in
  // decode_recording they do, as a local declared earlier and a parameter.
  lpc::ClockSampler& sampler_;
  const std::function<void(const lpc::StreamInfo&)>& begun_;
};

InputError refusal(const std::string& where, std::string message) {
  InputError e;
  e.file = where;
  e.message = std::move(message);
  return e;
}

// Why a recording that was read whole held no cycle: what its clock and
// LFRAME# did.
std::string no_cycle_message(const DecodedRecording& seen, bool lclk_toggled) {
  // The tests below run from the coarsest cause to the finest, and each message relies on the
  // earlier tests having passed: samples, a change on LCLK, a rising edge, LFRAME# low at an edge.
  const std::string lclk = cat("LCLK on ", channel_text(seen.info, seen.signals.lclk));
  const std::string samples = cat(std::to_string(seen.samples), " samples");
  if (seen.samples == 0) return "no LPC cycle: the recording holds no samples";
  if (!lclk_toggled) return cat("no LPC cycle: ", lclk, " never changes in its ", samples);
  // A clock that starts high and falls once has changed, yet gives no rising edge to count.
  if (seen.stats.clocks == 0) return cat("no LPC cycle: ", lclk, " never rises in its ", samples);
  const std::string clocks = cat(std::to_string(seen.stats.clocks), " rising edges of ", lclk);
  const std::string lframe = cat("LFRAME# on ", channel_text(seen.info, seen.signals.lframe));
  if (seen.stats.lframe_low_clocks == 0)
    return cat("no LPC cycle: ", lframe, " is never low at the ", clocks);
  return cat("no LPC cycle: ", lframe, " is low at ", std::to_string(seen.stats.lframe_low_clocks),
             " of the ", clocks, ", but no START began a cycle (only aborts, START 1111)");
}

}  // namespace

Parsed<std::uint64_t> parse_samplerate(std::string_view text) {
  const std::string shown(text);
  const auto bad = [&] {
    return fail<std::uint64_t>(cat("'", shown, "' is not a sample rate (Hz: 24000000, 24M, 1G)"));
  };
  // Hex is taken whole, with no unit and no point: 0x16E3600 is 24000000 Hz.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const auto value = scan_number(text);
    if (!value) return bad();
    return check_range(*value, text, kSamplerateRule);
  }
  std::string_view number = text;
  // The "Hz" goes before the scale letter is looked at: "24MHz" becomes "24M", then "24" with a
  // scale of 1000000.
  if (number.ends_with("Hz") || number.ends_with("hz")) number.remove_suffix(2);
  std::uint64_t scale = 1;
  if (!number.empty()) {
    switch (number.back()) {
      case 'k':
      // Kilo is taken in either case, but mega and giga only as capitals: the "m" of "24m" stays
      // in the number and fails the digit check.
      case 'K':
        scale = 1'000;
        break;
      case 'M':
        scale = 1'000'000;
        break;
      case 'G':
        scale = 1'000'000'000;
        break;
      default:
        break;
    }
    if (scale != 1) number.remove_suffix(1);
  }
  // Digits, then at most one point and the digits after it: exact in
  // integers, so 33.333333M is 33333333 Hz and 1.5 is refused.
  const auto point = number.find('.');
  // Without a point, `point` is npos and substr takes the whole text.
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  const auto digits_only = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // digits_only accepts an empty string, so ".5" and "24." need tests of their own. A second point
  // lands in the fraction and fails there as a non-digit. Nine fraction digits are all that the
  // largest scale, 10^9, can use.
  if (whole.empty() || !digits_only(whole) || !digits_only(fraction) ||
      (point != std::string_view::npos && fraction.empty()) || fraction.size() > 9)
    return bad();
  // Only digits are left here, so the scan cannot fail; a number past 64 bits comes back as
  // UINT64_MAX and is caught by the next test.
  const std::uint64_t units = scan_number(whole).value_or(0);
  // Past the range however it is scaled: said so, not wrapped round.
  if (units > kSamplerateRule.max / scale) return check_range(UINT64_MAX, text, kSamplerateRule);
  std::uint64_t value = units * scale;
  std::uint64_t unit = scale;
  for (char c : fraction) {
    // Each digit uses up one factor of ten. For 1.5M, `unit` drops from 1000000 to 100000 and the
    // 5 adds 500000, giving 1500000. For 1.2345k it has reached 1 when the 5 comes, so the text is
    // refused.
    if (unit % 10 != 0)
      return fail<std::uint64_t>(cat("'", shown, "' is not a whole number of Hz"));
    unit /= 10;
    value += static_cast<std::uint64_t>(c - '0') * unit;
  }
  // This also refuses zero, which is below the rule's minimum of 1.
  return check_range(value, text, kSamplerateRule);
}

Parsed<lpc::RecordingFormat> parse_recording_format(std::string_view text) {
  if (text == "sr") return {lpc::RecordingFormat::Session, {}};
  if (text == "vcd") return {lpc::RecordingFormat::Vcd, {}};
  if (text == "raw") return {lpc::RecordingFormat::Raw, {}};
  return fail<lpc::RecordingFormat>(cat("'", text, "' is none of sr, vcd and raw"));
}

Parsed<lpc::RecordingOptions> recording_options(const RecordingFlags& flags) {
  lpc::RecordingOptions options;
  // Format and channels pass through unchecked; an empty rate or unit size leaves the default of
  // RecordingOptions in place.
  options.format = flags.format;
  options.channels = flags.channels;
  if (!flags.samplerate.empty()) {
    auto rate = parse_samplerate(flags.samplerate);
    if (!rate) return fail<lpc::RecordingOptions>(cat("--samplerate: ", rate.error.what));
    options.samplerate_hz = *rate.value;
  }
  if (!flags.unitsize.empty()) {
    auto size = parse_number(flags.unitsize, kUnitsizeRule);
    if (!size) return fail<lpc::RecordingOptions>(cat("--unitsize: ", size.error.what));
    // The rule allows 1 to 8, so the narrowing loses nothing.
    options.unitsize = static_cast<unsigned>(*size.value);
  }
  return {std::move(options), {}};
}

std::optional<InputError> decode_recording(
    const std::string& path, const lpc::RecordingOptions& options, lpc::CycleSink& sink,
    DecodedRecording& seen, const std::function<void(const lpc::StreamInfo&)>& begun) {
  // Cleared first, so that a reused `seen` carries nothing over from an earlier recording.
  seen = {};
  const std::string name = path == "-" ? "standard input" : path;
  // Data is pushed down a chain: read_recording calls `start`, which forwards to `sampler`, which
  // feeds `decoder`, which hands cycles to `sink`. The chain is therefore built from its far end.
  lpc::Decoder decoder(sink);
  lpc::ClockSampler sampler(decoder, lpc::signals_by_mapping(options.channels));
  StreamStart start(sampler, begun);
  lpc::RecordingError error;
  const bool read = lpc::read_recording(path, options, start, error);
  // Filled in before any refusal, so the caller can see how far a refused recording got, and
  // no_cycle_message has its figures.
  seen.info = sampler.info();
  seen.signals = sampler.signals();
  seen.stats = decoder.stats();
  seen.samples = sampler.sample_count();
  // The sampler's and decoder's reasons come before the reader's result, because a stop they asked
  // for also ends the reading.
  if (!sampler.channel_error().empty()) return refusal(name, sampler.channel_error());
  if (decoder.refused()) return refusal(name, decoder.refusal());
  if (!read) return refusal(error.where.empty() ? name : error.where, error.message);
  // A reader that stops early without saying why has been asked to by the
  // sampler, which says why above; a recording read to its end has ended.
  if (!sampler.ended()) return refusal(name, "the recording stopped before its end");
  if (seen.stats.cycles == 0) return refusal(name, no_cycle_message(seen, sampler.lclk_toggled()));
  return std::nullopt;
}

std::string recording_summary(const DecodedRecording& seen) {
  std::string text = cat(std::to_string(seen.samples), " samples");
  const std::uint64_t rate = seen.info.samplerate_hz;
  if (rate != 0) text += cat(" at ", hz_text(static_cast<double>(rate)));
  // A zero median period means there is none to show, and the test also keeps the division below
  // from dividing by zero.
  if (seen.stats.median_period != 0) {
    text += cat("; LCLK's median period ", std::to_string(seen.stats.median_period), " samples");
    if (rate != 0) {
      // The period is in samples, so the clock is the rate divided by it: 24000000 / 8 is 3 MHz.
      const double lclk_hz =
          static_cast<double>(rate) / static_cast<double>(seen.stats.median_period);
      text += cat(" (", hz_text(lclk_hz), ")");
    }
  }
  return text;
}

}  // namespace tarvik::inputs
