// How a recording is read, from the command line.
#include "cli/RecordingFlags.h"

#include <charconv>
#include <cmath>

namespace tarvik::cli {

namespace {

// "200000000", "200M", "200 MHz", "24k", "1G", "1.5 GHz": a rate in Hz.
bool parse_rate(std::string_view text, std::uint64_t& out) {
  // The text is split into a number and a unit: "200 MHz" gives 200 and " MHz", the space is
  // dropped, M sets the scale to 1e6, and "Hz" remains, so the result is 200000000.
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Written as a negated comparison so that NaN, which from_chars accepts, is refused along with
  // zero and negative numbers.
  if (ec != std::errc() || !(value > 0)) return false;
  std::string_view unit(ptr, static_cast<std::size_t>(end - ptr));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  double scale = 1;
  if (!unit.empty() && (unit.front() == 'k' || unit.front() == 'K')) {
    scale = 1e3;
    unit.remove_prefix(1);
  } else if (!unit.empty() && unit.front() == 'M') {
    scale = 1e6;
    unit.remove_prefix(1);
  } else if (!unit.empty() && unit.front() == 'G') {
    scale = 1e9;
    unit.remove_prefix(1);
  }
  // After the prefix only nothing or Hz may remain, so trailing text fails the whole rate. A
  // lower-case m is no prefix and ends up here.
  if (!unit.empty() && unit != "Hz" && unit != "hz") return false;
  const double hz = value * scale;
  // The range is checked before rounding, which also stops an infinite value from reaching
  // llround. `out` is untouched on every failure.
  if (hz < 1 || hz > 1e12) return false;
  out = static_cast<std::uint64_t>(std::llround(hz));
  return true;
}

}  // namespace

void add_recording_options(CLI::App* cmd, RecordingFlags& flags) {
  cmd->add_option("--channels", flags.channels,
                  "where the LPC signals are in an analyzer's\n"
                  "recording, by channel name or bit (default:\n"
                  "their usual names)")
      ->type_name("lclk=C,lframe=C,lad0=C,..");
  cmd->add_option("--samplerate", flags.samplerate, "raw samples' rate in Hz (200M, 1G, 200 MHz)")
      ->type_name("RATE");
  cmd->add_option("--unitsize", flags.unitsize, "raw samples' bytes a sample, 1 to 8")
      ->check(CLI::Range(1, 8))
      ->type_name("N");
}

bool recording_options(const RecordingFlags& flags, lpc::RecordingOptions& out,
                       std::string& error) {
  out.channels = flags.channels;
  // An empty string means the option was not given, and then `out` keeps the rate it came with.
  if (!flags.samplerate.empty()) {
    std::uint64_t hz = 0;
    if (!parse_rate(flags.samplerate, hz)) {
      error = "--samplerate: '" + flags.samplerate + "' is not a rate from 1 Hz to 1 THz";
      return false;
    }
    out.samplerate_hz = hz;
  }
  // stoul would throw on text that is no number; the Range check on --unitsize has already refused
  // that during parsing.
  if (!flags.unitsize.empty()) out.unitsize = static_cast<unsigned>(std::stoul(flags.unitsize));
  return true;
}

}  // namespace tarvik::cli
