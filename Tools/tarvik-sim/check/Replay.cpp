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
          bool answer_reads)
      : kept_(kept), view_(view), answer_(answer_reads) {}

  std::optional<std::uint32_t> on_read(const Access& a) override {
    if (!match(a)) return std::nullopt;
    const std::uint32_t captured = kept_[cursor_ - 1].value;
    return answer_ ? std::optional<std::uint32_t>(captured) : std::nullopt;
  }
  void on_write(const Access& a) override { match(a); }

  std::size_t cursor_ = 0;
  bool diverged_ = false;
  std::uint64_t diverged_seq_ = 0;  // the module's access; 0: it had finished
  std::vector<std::uint64_t> matched_seq_;

 private:
  bool match(const Access& a) {
    if (diverged_ || !view_.sees(a.space, a.address)) return false;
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
};

}  // namespace

bool same_cycle(const capture::CaptureAccess& c, const Access& a) {
  return c.space == a.space && c.dir == a.dir && c.width == a.width && c.address == a.address &&
         (a.dir == Dir::Read || !c.value_known || c.value == a.value);
}

Run boot_against(const sim::BoardConfig& config, const sim::CmosContents& cmos,
                 const sim::BootPlan& plan, sim::Executor& executor,
                 const std::vector<capture::CaptureAccess>& kept, const capture::CaptureView& view,
                 bool replay) {
  Run run;
  run.cmos = cmos;
  run.board = std::make_unique<sim::Board>(config, cmos);
  Matcher matcher(kept, view, replay);
  run.board->set_responder(&matcher);
  run.result = executor.boot(*run.board, plan);
  run.board->set_responder(nullptr);
  run.cursor = matcher.cursor_;
  run.diverged = matcher.diverged_ || matcher.cursor_ < kept.size();
  run.diverged_seq = matcher.diverged_ ? matcher.diverged_seq_ : 0;
  run.matched_seq = std::move(matcher.matched_seq_);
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
