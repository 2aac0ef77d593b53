// Driving a shadow board through known accesses to name them.
#include "check/ShadowBoard.h"

#include "meaning/Annotate.h"

namespace tarvik::check {

namespace {

// A captured access wider than any bus cycle the board models (QEMU logs
// 64-bit ones): shown as captured, never driven.
constexpr const char* kWideAccess = "a 64-bit access, which the module never makes";
// Said of a write the capture logged without its value.
constexpr const char* kNoValue = " (the capture logs no value)";

}  // namespace

ShadowBoard::ShadowBoard(const Run& run) : run_(run), shadow_(run.board->config(), run.cmos) {
  shadow_.set_responder(&script_);
}

void ShadowBoard::feed_module_through(std::uint64_t seq) {
  const sim::Trace& trace = run_.board->trace();
  for (; module_fed_ < trace.size() && trace[module_fed_].seq <= seq; ++module_fed_) {
    const sim::Access& a = trace[module_fed_];
    if (sim::is_bus(a)) drive(a.space, a.dir, a.width, a.address, a.value);
  }
}

void ShadowBoard::feed_module_before_divergence() {
  feed_module_through(run_.diverged_seq != 0 ? run_.diverged_seq - 1 : ~0ull);
}

std::size_t ShadowBoard::feed_captured(const capture::CaptureAccess& c) {
  Fed fed{c, std::nullopt};
  if (c.width <= 32) {
    drive(c.space, c.dir, c.width, c.address, c.value);
    fed.at = shadow_.trace().size() - 1;
  }
  fed_.push_back(fed);
  return fed_.size() - 1;
}

NamedAccess ShadowBoard::named(std::size_t handle) {
  const Fed& fed = fed_[handle];
  if (!fed.at) return {as_captured(fed.captured), kWideAccess};
  if (meanings_.size() != shadow_.trace().size()) meanings_ = meaning::annotate_accesses(shadow_);
  NamedAccess out{shadow_.trace()[*fed.at], meanings_[*fed.at]};
  if (!fed.captured.value_known) out.meaning += kNoValue;
  return out;
}

void ShadowBoard::drive(sim::Space space, sim::Dir dir, unsigned width, std::uint32_t address,
                        std::uint32_t value) {
  script_.value = value;
  if (space == sim::Space::Io) {
    if (dir == sim::Dir::Read) {
      shadow_.io_read(static_cast<std::uint16_t>(address), width);
    } else {
      shadow_.io_write(static_cast<std::uint16_t>(address), width, value);
    }
  } else if (dir == sim::Dir::Read) {
    shadow_.mem_read(address, width);
  } else {
    shadow_.mem_write(address, width, value);
  }
}

}  // namespace tarvik::check
