// Booting the module against the captured accesses chosen as its own.
#include "check/Replay.h"

#include <optional>

namespace tarvik::check {

namespace {

using sim::Access;
using sim::Dir;

// Holds the module's cycles inside the view against the captured ones.
// Replaying, it answers each matched read with the captured value; checking
// a board of its own, it only compares.
class Matcher final : public sim::BusResponder {
 public:
  Matcher(const std::vector<capture::CaptureAccess>& kept, const capture::CaptureView& view,
          bool answer_reads, std::optional<unsigned> late)
      : kept_(kept), view_(view), answer_(answer_reads), late_(late), aligned_(!late) {}

  std::optional<std::uint32_t> on_read(const Access& a) override {
    if (!match(a)) return std::nullopt;
    const capture::CaptureAccess& c = kept_[cursor_ - 1];
    if (answer_) return c.value;
    // A board of its own must give the value the capture shows, or it is
    // not the board the capture showed.
    if (c.value_known && (c.value & sim::width_mask(a.width)) != a.value) {
      --cursor_;
      matched_seq_.pop_back();
      diverged_ = true;
      diverged_seq_ = a.seq;
    }
    return std::nullopt;
  }
  void on_write(const Access& a) override { match(a); }

  std::size_t cursor_ = 0;
  bool diverged_ = false;
  std::uint64_t diverged_seq_ = 0;  // the module's access; 0: it had finished
  std::vector<std::uint64_t> matched_seq_;
  std::uint64_t aligned_seq_ = 0;
  std::uint64_t skipped_ = 0;

 private:
  bool match(const Access& a) {
    if (diverged_ || !view_.sees(a.space, a.address)) return false;
    if (!aligned_) {
      // A capture that began late: the module's cycles before the one it
      // starts with are answered by the simulated board. The capture's first
      // access is taken as the module's (*late_ + 1)th cycle equal to it.
      if (kept_.empty() || !same_cycle(kept_[0], a) || passed_++ < *late_) {
        ++skipped_;
        return false;
      }
      aligned_ = true;
      aligned_seq_ = a.seq;
    }
    if (cursor_ >= kept_.size() || !same_cycle(kept_[cursor_], a)) {
      diverged_ = true;
      diverged_seq_ = a.seq;
      return false;
    }
    matched_seq_.push_back(a.seq);
    ++cursor_;
    return true;
  }

  const std::vector<capture::CaptureAccess>& kept_;
  const capture::CaptureView& view_;
  bool answer_;
  std::optional<unsigned> late_;
  bool aligned_;
  unsigned passed_ = 0;
};

}  // namespace

bool same_cycle(const capture::CaptureAccess& c, const Access& a) {
  return c.space == a.space && c.dir == a.dir && c.width == a.width && c.address == a.address &&
         (a.dir == Dir::Read || !c.value_known || c.value == a.value);
}

Run boot_against(const sim::BoardConfig& config, const sim::CmosContents& cmos,
                 const sim::BootPlan& plan, sim::Executor& executor,
                 const std::vector<capture::CaptureAccess>& kept, const capture::CaptureView& view,
                 bool replay, std::optional<unsigned> late) {
  Run run;
  run.cmos = cmos;
  run.board = std::make_unique<sim::Board>(config, cmos);
  Matcher matcher(kept, view, replay, late);
  run.board->set_responder(&matcher);
  run.result = executor.boot(*run.board, plan);
  run.board->set_responder(nullptr);
  run.cursor = matcher.cursor_;
  run.diverged = matcher.diverged_ || matcher.cursor_ < kept.size();
  run.diverged_seq = matcher.diverged_ ? matcher.diverged_seq_ : 0;
  run.matched_seq = std::move(matcher.matched_seq_);
  run.aligned_seq = matcher.aligned_seq_;
  run.skipped_before = matcher.skipped_;
  return run;
}

Access as_captured(const capture::CaptureAccess& c) {
  Access a;
  a.space = c.space;
  a.dir = c.dir;
  a.width = c.width;
  a.address = c.address;
  a.value = c.value;
  return a;
}

}  // namespace tarvik::check
