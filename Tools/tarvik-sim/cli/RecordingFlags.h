// The options that say how to read a logic analyzer's recording: which
// channels carry the LPC signals, and a raw recording's sample rate and
// unit size.
#ifndef TARVIK_CLI_RECORDING_FLAGS_H_
#define TARVIK_CLI_RECORDING_FLAGS_H_

#include <CLI/CLI.hpp>
#include <string>

#include "lpc/Recording.h"

namespace tarvik::cli {

struct RecordingFlags {
  std::string channels, samplerate, unitsize;
};

void add_recording_options(CLI::App* cmd, RecordingFlags& flags);
// The options as the readers take them; false with `error` set.
bool recording_options(const RecordingFlags& flags, lpc::RecordingOptions& out, std::string& error);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_RECORDING_FLAGS_H_
