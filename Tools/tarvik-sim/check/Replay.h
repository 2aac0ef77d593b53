// The module run against a capture: each of its bus cycles inside the view
// is held against the next captured access of the module, and on a replay
// a matched read is answered with the captured value.
#ifndef TARVIK_CHECK_REPLAY_H_
#define TARVIK_CHECK_REPLAY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Board.h"
#include "Executor.h"
#include "capture/Capture.h"

namespace tarvik::check {

// The same bus cycle; a read's value is the board's answer, not compared.
bool same_cycle(const capture::CaptureAccess& c, const sim::Access& a);

// One boot of the module against the capture.
struct Run {
  std::unique_ptr<sim::Board> board;
  sim::BootResult result;
  sim::CmosContents cmos;
  std::size_t cursor = 0;
  bool diverged = false;
  std::uint64_t diverged_seq = 0;
  std::vector<std::uint64_t> matched_seq;
  // A late replay: the module's access the capture's first was matched with.
  std::uint64_t aligned_seq = 0;
  std::uint64_t skipped_before = 0;  // the module's cycles within the view before it

  [[nodiscard]] bool matches(std::size_t kept) const { return !diverged && cursor == kept; }
};

// With `replay`, matched reads take the captured values; without, the
// board answers them, and an answer other than the captured value (where
// the capture logs one) is where the run parts from the capture.
// With `late`, the capture is
// taken to begin after the module did: its first access is matched with the
// module's (late + 1)th cycle equal to it, and the module's cycles before
// that one are answered by the board.
Run boot_against(const sim::BoardConfig& config, const sim::CmosContents& cmos,
                 const sim::BootPlan& plan, sim::Executor& executor,
                 const std::vector<capture::CaptureAccess>& kept, const capture::CaptureView& view,
                 bool replay, std::optional<unsigned> late = std::nullopt);

// The captured access as a bus access, unnamed.
sim::Access as_captured(const capture::CaptureAccess& c);

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_REPLAY_H_
