// A logic analyzer's recording of an LPC bus as the tool's commands take it:
// the options that say how to read it (--channels, --samplerate, --unitsize
// and the format), and the recording decoded into bus cycles, with every
// refusal named by the file and the place in it.
#ifndef TARVIK_INPUTS_LPC_RECORDING_H_
#define TARVIK_INPUTS_LPC_RECORDING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inputs/Diagnostics.h"
#include "inputs/Numbers.h"
#include "lpc/Decoder.h"
#include "lpc/Recording.h"

namespace tarvik::inputs {

inline constexpr NumberRule kUnitsizeRule{"a sample's size in bytes", 1, 8, false};
// 1 Hz up to a VCD's finest timescale that still counts whole picoseconds.
inline constexpr NumberRule kSamplerateRule{"a sample rate in Hz", 1, 1'000'000'000'000, false};

// What the user said about a recording, as given. Empty strings are options
// not given.
struct RecordingFlags {
  std::string channels;    // --channels: "" for the channels' usual names
  std::string samplerate;  // --samplerate: raw samples only
  std::string unitsize;    // --unitsize: raw samples only
  // The format when the command has an option for it; unset: told from the
  // file's first bytes, then its name.
  std::optional<lpc::RecordingFormat> format;
};

// "24000000", "24M", "24MHz", "1G", "200k", "1.5M", "0x16E3600": a whole
// number of Hz within kSamplerateRule.
Parsed<std::uint64_t> parse_samplerate(std::string_view text);
// "sr" (a sigrok session file), "vcd" or "raw".
Parsed<lpc::RecordingFormat> parse_recording_format(std::string_view text);
// The flags checked, as the readers take them; the error names the option.
Parsed<lpc::RecordingOptions> recording_options(const RecordingFlags& flags);

// What decoding a recording saw, for a summary line.
struct DecodedRecording {
  lpc::StreamInfo info;  // the stream as its reader described it
  lpc::LpcSignals signals;
  lpc::DecoderStats stats;
  std::uint64_t samples = 0;
};

// Reads the recording at `path` ("-": standard input) and hands its LPC
// cycles to `sink` as they are decoded. `begun`, when set, is told the
// stream (its sample rate, its channels) before the first cycle. Returns
// why the recording was refused: the reader's refusal (a damaged file, a
// bad unitsize or rate, a VCD fault), channels that cannot be found, fewer
// than 3 samples a clock, or no cycle at all, each naming what it saw.
// Cycles decoded before a refusal further in have reached `sink` already.
std::optional<InputError> decode_recording(
    const std::string& path, const lpc::RecordingOptions& options, lpc::CycleSink& sink,
    DecodedRecording& seen, const std::function<void(const lpc::StreamInfo&)>& begun = {});

// "23552000 samples at 24 MHz; LCLK's median period 8 samples (3 MHz)".
std::string recording_summary(const DecodedRecording& seen);

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_LPC_RECORDING_H_
