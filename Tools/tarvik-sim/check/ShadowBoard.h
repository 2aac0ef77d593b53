// Names captured accesses the way a trace names them. A fresh board of the
// replay's configuration is driven through the module's accesses and the
// captured ones in the order they happened, each read answered with its
// known value, so that every access comes out with the device, register and
// meaning the board gave it in that state.
#ifndef TARVIK_CHECK_SHADOW_BOARD_H_
#define TARVIK_CHECK_SHADOW_BOARD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "capture/Capture.h"
#include "check/Replay.h"
#include "meaning/Annotate.h"

namespace tarvik::check {

// A captured access as the shadow board took it.
struct NamedAccess {
  sim::Access access;  // with the shadow board's device, register and sequence number
  std::string meaning;
};

class ShadowBoard {
 public:
  // Names as `sources` says where the board's state came from.
  ShadowBoard(const Run& run, const meaning::Sources& sources);
  ShadowBoard(const ShadowBoard&) = delete;
  ShadowBoard& operator=(const ShadowBoard&) = delete;

  // Drives the replay's bus accesses up to and including `seq` that are
  // not driven yet.
  void feed_module_through(std::uint64_t seq);
  // All of the module's accesses before the one where it parted from the
  // capture; all of them when it did not.
  void feed_module_before_divergence();
  // Drives one captured access; the handle names it later. An access wider
  // than any bus cycle the board models is kept as captured, not driven.
  std::size_t feed_captured(const capture::CaptureAccess& c);
  // The access behind a handle and its meaning, from an annotation of
  // everything driven so far.
  NamedAccess named(std::size_t handle);

 private:
  class Script final : public sim::BusResponder {
   public:
    std::optional<std::uint32_t> on_read(const sim::Access&) override { return value; }
    void on_write(const sim::Access&) override {}
    std::uint32_t value = 0;
  };
  struct Fed {
    capture::CaptureAccess captured;
    std::optional<std::size_t> at;  // in the shadow's trace; none: not driven
  };

  void drive(sim::Space space, sim::Dir dir, unsigned width, std::uint32_t address,
             std::uint32_t value);

  const Run& run_;
  const meaning::Sources& sources_;
  sim::Board shadow_;
  Script script_;
  std::size_t module_fed_ = 0;  // replay trace entries driven so far
  std::vector<Fed> fed_;
  std::vector<std::string> meanings_;  // of the shadow's trace, when last named
};

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_SHADOW_BOARD_H_
