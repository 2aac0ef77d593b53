// The words for what a check found: where the module gave up on the EC,
// the sentence that explains a divergence, and the names of the captured
// accesses that the page shows beside the module's.
#ifndef TARVIK_CHECK_EXPLANATIONS_H_
#define TARVIK_CHECK_EXPLANATIONS_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Trace.h"
#include "capture/Capture.h"
#include "check/Replay.h"
#include "check/Selection.h"
#include "models/CheckReport.h"

namespace tarvik::check {

// "1,234,567"
std::string thousands(std::uint64_t n);

// Where the module gave up on an EC that kept its input buffer full.
struct EcGiveUp {
  std::uint64_t polls = 0;
  std::optional<std::uint8_t> after_command;  // the command it had sent
  bool in_callback = false;
};

// Every give-up in the trace before `up_to_seq` (0: the whole trace).
std::vector<EcGiveUp> ec_give_ups(const sim::Trace& trace, std::uint64_t up_to_seq);
std::string give_up_sentence(const EcGiveUp& g);

// Where `run` parted from the captured accesses `kept`: the accesses on
// both sides, named, the context before, and the explanation.
// `sources` says which of the names the capture showed.
models::Divergence describe_divergence(const std::vector<capture::CaptureAccess>& kept,
                                       const Run& run, const std::vector<PairRace>& races,
                                       const meaning::Sources& sources);

// Every captured access for the page: the module's matched ones as the
// replay named them, the others (other code's, and the capture's after the
// divergence) by a board that has seen what the module did before them.
std::vector<models::CapturedAccess> name_capture(const std::deque<CaptureEntry>& every,
                                                 const std::vector<capture::CaptureAccess>& kept,
                                                 const Run& run, const meaning::Sources& sources);

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_EXPLANATIONS_H_
