// Opening a logic analyzer's recording: sigrok session files (.sr) through
// libsigrok, VCD, and raw samples as `sigrok-cli -O binary` writes them, from
// a file or standard input. And finding the LPC signals among its channels.
#ifndef TARVIK_LPC_RECORDING_H_
#define TARVIK_LPC_RECORDING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lpc/Samples.h"

namespace tarvik::lpc {

enum class RecordingFormat { Session, Vcd, Raw };

// What a user may say about a recording. Raw samples carry no header, so
// their sample rate and unit size must be given; the other formats say them
// themselves.
struct RecordingOptions {
  std::optional<RecordingFormat> format;  // detected from the file when unset
  std::optional<std::uint64_t> samplerate_hz;
  std::optional<unsigned> unitsize;
  // The channel mapping as find_lpc_signals takes it ("" for the usual
  // names). A VCD reader needs it to know LCLK, on which x or z is refused.
  std::string channels;
};

// Why a recording cannot be read: `where` names the file (and the entry,
// line or offset inside it when there is one), `message` what was wrong.
struct RecordingError {
  std::string where;
  std::string message;
};

// Reads the recording at `path` ("-": standard input) into `sink`, start to
// end. False with `error` set when the file is refused or breaks off; the
// sink may already have had some samples then. True when the sink asked to
// stop: the sink knows why. The format is the one given, else a zip is a
// session file and text starting with `$` a VCD; anything else is read as
// raw samples when a sample rate and unit size are given.
bool read_recording(const std::string& path, const RecordingOptions& options, SampleSink& sink,
                    RecordingError& error);

// The bits of a sample that carry the LPC signals.
struct LpcSignals {
  unsigned lclk = 0;
  unsigned lframe = 0;  // LFRAME#, active low
  unsigned lad[4] = {0, 1, 2, 3};
};

// Finds the LPC signals among `channels` (the names by bit): by their usual
// names when `mapping` is empty, else as `mapping` says
// ("lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3"). False with `message` set
// when one is missing or the mapping is malformed; the message lists the
// recording's channels. A mapping may name only some signals: the others
// are found by their usual names. A mapped value is a channel's name first
// (exactly, else ignoring case), and only when no channel has that name
// the 0-based bit of a sample.
bool find_lpc_signals(const std::vector<std::string>& channels, std::string_view mapping,
                      LpcSignals& out, std::string& message);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_RECORDING_H_
