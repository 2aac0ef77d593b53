// Choosing the module's accesses from a capture as it streams past, and
// keeping the rest folded for the page.
#include "check/Selection.h"

#include <algorithm>
#include <iterator>

#include "check/Check.h"

namespace tarvik::check {

const char* const kCheckSelectionHelp =
    "Which captured accesses are the module's: within --from/--to and inside the\n"
    "view, every access at a port or address the module uses on this board: CMOS\n"
    "0x72/0x73, the delay port 0xED, the EC and board-controller ports 0x25C-0x25F,\n"
    "PM1_STS, PM1_CNT and SMI_EN at the ACPI base (the simulated board's, and every\n"
    "base the capture shows the module reading), the LPC bridge's device ID and\n"
    "decode registers at 0xE00F8002, 0xE00F8084-0xE00F8090 and 0xE00F8098, and the\n"
    "private registers 0xFDEF2234, 0xFDEF2730-0xFDEF2740, 0xFDC73418, 0xFDAE0180\n"
    "and 0xFDAE01A0. Of the shared pair 0xCF8/0xCFC, only a 32-bit write of\n"
    "0x8000F8A4 or 0x8000FA40 to 0xCF8 with the next access at 0xCFC before another\n"
    "32-bit write to 0xCF8 (the only access that changes the latched address; reads\n"
    "of 0xCF8, narrower writes and accesses at 0xCFD-0xCFF leave it). Every other\n"
    "access is skipped.";

namespace {

using sim::Dir;
using sim::Space;

constexpr std::uint32_t kModuleConfigAddresses[] = {0x8000F8A4u, 0x8000FA40u};
constexpr std::uint32_t kAcpiBaseAddress = 0x8000FA40u;

}  // namespace

bool is_fixed_module_port(std::uint32_t port) {
  return port == 0x72 || port == 0x73 || port == 0xED || (port >= 0x25C && port <= 0x25F);
}

bool is_module_memory(std::uint32_t a) {
  if (a == 0xE00F8002u || a == 0xE00F8098u) return true;
  if (a >= 0xE00F8084u && a <= 0xE00F8090u && (a & 3) == 0) return true;
  if (a == 0xFDEF2234u || a == 0xFDC73418u || a == 0xFDAE01A0u || a == 0xFDAE0180u) return true;
  return a >= 0xFDEF2730u && a <= 0xFDEF2740u && (a & 3) == 0;
}

bool is_pm_port(std::uint32_t port, const std::set<std::uint32_t>& bases) {
  for (std::uint32_t base : bases) {
    if (port == base || port == base + 4 || port == base + 0x30) return true;
  }
  return false;
}

// ---- the page's entries -----------------------------------------------------------

void CaptureEntries::add(const capture::CaptureAccess& a, Kind kind) {
  switch (kind) {
    case Kind::Skipped:
      add_skipped(single(a));
      return;
    case Kind::Address:
      address_ = entries_.size();
      module_after_address_ = false;
      break;
    case Kind::Module:
      if (address_) module_after_address_ = true;
      break;
  }
  entries_.push_back(single(a));
  tail_ = 0;
}

void CaptureEntries::settle(bool module) {
  if (!address_) return;
  const std::size_t at = *address_;
  address_.reset();
  if (module) return;
  entries_[at].skipped = true;
  if (module_after_address_) {
    // Between accesses of the module it stays where it stood: one access of
    // its own while the budget lasts, else one run with the skipped
    // accesses just before and after it.
    const auto skipped = [&](std::size_t i) {
      return i < entries_.size() && (entries_[i].skipped || entries_[i].count != 0);
    };
    const bool before = at > 0 && skipped(at - 1), after = skipped(at + 1);
    const bool fold = singles_ >= kMostSingleSkipped || (before && entries_[at - 1].count != 0) ||
                      (after && entries_[at + 1].count != 0);
    if (!fold || (!before && !after)) {
      ++singles_;
      return;
    }
    const std::size_t first = before ? at - 1 : at, last = after ? at + 1 : at;
    CaptureEntry run = run_of(entries_[first]);
    for (std::size_t i = first + 1; i <= last; ++i) join(run, entries_[i]);
    for (std::size_t i = first; i <= last; ++i) singles_ -= entries_[i].skipped ? 1 : 0;
    ++singles_;  // the one at `at`, not counted yet
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first + 1),
                   entries_.begin() + static_cast<std::ptrdiff_t>(last + 1));
    entries_[first] = std::move(run);
    return;
  }
  // Nothing but skipped accesses followed it: it begins their run, and
  // folds with them and with those before it as one.
  std::vector<CaptureEntry> rest(
      std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(at)),
      std::make_move_iterator(entries_.end()));
  entries_.resize(at);
  for (std::size_t i = 1; i < rest.size(); ++i) singles_ -= rest[i].count == 0 ? 1 : 0;
  tail_ = 0;
  while (tail_ < kFoldSkipped - 1 && tail_ < entries_.size() &&
         entries_[entries_.size() - 1 - tail_].skipped)
    ++tail_;
  for (CaptureEntry& e : rest) add_skipped(std::move(e));
}

void CaptureEntries::add_skipped(CaptureEntry e) {
  if (!entries_.empty() && entries_.back().count != 0) {
    join(entries_.back(), e);
    return;
  }
  if (e.count == 0 && singles_ < kMostSingleSkipped && tail_ + 1 < kFoldSkipped) {
    e.skipped = true;
    entries_.push_back(std::move(e));
    ++singles_;
    ++tail_;
    return;
  }
  // The single skipped accesses at the end, and this one, become one run.
  const std::size_t from = entries_.size() - tail_;
  CaptureEntry run = run_of(from < entries_.size() ? entries_[from] : e);
  for (std::size_t i = from + 1; i < entries_.size(); ++i) join(run, entries_[i]);
  if (from < entries_.size()) join(run, e);
  singles_ -= tail_;
  tail_ = 0;
  entries_.resize(from);
  entries_.push_back(std::move(run));
}

CaptureEntry CaptureEntries::run_of(const CaptureEntry& first) {
  CaptureEntry run = single(first.access);
  join(run, first);
  return run;
}

CaptureEntry CaptureEntries::single(const capture::CaptureAccess& a) {
  CaptureEntry e;
  e.access = a;
  e.last_line = a.line;
  return e;
}

void CaptureEntries::join(CaptureEntry& run, const CaptureEntry& more) {
  run.count += more.count == 0 ? 1 : more.count;
  run.last_line = more.last_line;
  run.more_addresses = run.more_addresses || more.more_addresses;
  const auto note = [&](const std::pair<Space, std::uint32_t>& at) {
    if (std::find(run.addresses.begin(), run.addresses.end(), at) != run.addresses.end()) return;
    if (run.addresses.size() < 4) {
      run.addresses.push_back(at);
    } else {
      run.more_addresses = true;
    }
  };
  if (more.count == 0) {
    note({more.access.space, more.access.address});
  } else {
    for (const auto& at : more.addresses) note(at);
  }
}

// ---- the selector -----------------------------------------------------------------

void Selector::take(const capture::CaptureAccess& a) {
  if (a.line < from_ || (to_ != 0 && a.line > to_) || too_many()) return;
  ++seen_;
  choose(a);
  if (every_ == nullptr) return;
  // A memory access that the view turns out not to see counts as the
  // module's here; left out at the end, it shows as a single skipped access.
  using Kind = CaptureEntries::Kind;
  const bool kept = !kept_.empty() && kept_.back().line == a.line;
  every_->add(a, !kept                                         ? Kind::Skipped
                 : pending_ && kept_[*pending_].line == a.line ? Kind::Address
                                                               : Kind::Module);
}

std::vector<capture::CaptureAccess> Selector::finish(const capture::CaptureView& view) {
  drop_pending();
  std::erase_if(kept_, [&](const capture::CaptureAccess& a) {
    return a.space == Space::Mem && !view.sees(a.space, a.address);
  });
  return std::move(kept_);
}

void Selector::choose(const capture::CaptureAccess& a) {
  // A QEMU trace's view takes in memory only once it shows an access that
  // nothing decodes, so memory is held against the view at the end.
  if (a.space == Space::Mem) {
    if (is_module_memory(a.address)) keep(a);
    return;
  }
  if (!view_.sees(a.space, a.address)) return;
  const std::uint32_t port = a.address;
  if (port == 0xCF8 || (port >= 0xCFC && port <= 0xCFF)) {
    pair_access(a);
  } else if (is_fixed_module_port(port) || is_pm_port(port, pm_bases_)) {
    keep(a);
  }
}

// The host bridge latches the configuration address only from a 32-bit
// write to 0xCF8: a read of it, or a narrower write (0xCF9 is another
// register), leaves the address as it was. The module's data access is
// the next one at 0xCFC while its address is latched; other code's
// accesses at 0xCFD-0xCFF come between without ending the pair.
void Selector::pair_access(const capture::CaptureAccess& a) {
  if (a.address == 0xCF8) {
    if (a.dir != Dir::Write || a.width != 32) return;
    // Where the module and the capture part, the first such write since the
    // module's last access is the one named; later ones are not kept, so that
    // other code writing 0xCF8 on and on costs no memory.
    const unsigned bit = pending_value_ == kAcpiBaseAddress ? 2 : 1;
    open_race_ = pending_.has_value() && (raced_ & bit) == 0;
    if (open_race_) {
      races_.push_back({kept_[*pending_].line, pending_value_, a.line, a.value, 0});
      raced_ |= bit;
    }
    drop_pending();
    if (std::find(std::begin(kModuleConfigAddresses), std::end(kModuleConfigAddresses), a.value) !=
        std::end(kModuleConfigAddresses)) {
      open_race_ = false;
      pending_ = kept_.size();
      pending_value_ = a.value;
      kept_.push_back(a);
    }
    return;
  }
  if (a.address != 0xCFC) return;
  if (!pending_) {
    // The first data access after other code moved the address away from
    // the module's: the one the module meant for its register.
    if (open_race_) races_.back().data_line = a.line;
    open_race_ = false;
    return;
  }
  if (every_ != nullptr) every_->settle(true);
  keep(a);
  // The module reads the ACPI base this way; its PM registers follow it.
  if (pending_value_ == kAcpiBaseAddress && a.dir == Dir::Read && a.width == 32) {
    const std::uint32_t base = a.value & 0xFFF8;
    if (base != 0) pm_bases_.insert(base);
  }
  pending_.reset();
}

void Selector::keep(const capture::CaptureAccess& a) {
  kept_.push_back(a);
  raced_ = 0;
}

void Selector::drop_pending() {
  if (pending_ && every_ != nullptr) every_->settle(false);
  if (pending_) kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(*pending_));
  pending_.reset();
}

}  // namespace tarvik::check
