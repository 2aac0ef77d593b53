// Which captured accesses are the module's. A capture holds every program's
// bus cycles; the module's are those at the ports and addresses it uses on
// this board, and of the shared 0xCF8/0xCFC pair only the data access that
// follows the module's own configuration address.
#ifndef TARVIK_CHECK_SELECTION_H_
#define TARVIK_CHECK_SELECTION_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "TarvikPeim/TarvikPeim.h"
#include "Trace.h"
#include "capture/Capture.h"

namespace tarvik::check {

bool is_fixed_module_port(std::uint32_t port);
bool is_module_memory(std::uint32_t address);
// PM1_STS, PM1_CNT or SMI_EN at one of the ACPI bases.
bool is_pm_port(std::uint32_t port, const std::set<std::uint32_t>& bases);

// A configuration address written for one of the module's registers that a
// 32-bit write to 0xCF8 replaced before any data access followed.
struct PairRace {
  std::uint64_t address_line = 0;
  std::uint32_t address = 0;
  std::uint64_t other_line = 0;
  std::uint32_t other = 0;
  std::uint64_t data_line = 0;  // the next access at 0xCFC, 0: none
};

// The most accesses at the module's ports and addresses that one boot of it
// makes: six waits for the EC's input buffer (two for the S3 resume notice,
// four for the EC RAM write), each up to EC_WAIT_POLL_LIMIT delay writes and
// status reads, and far fewer than 4096 others (the CMOS defaults table
// holds at most 255 entries).
inline constexpr std::uint64_t kMostModuleAccesses =
    6 * 2 * std::uint64_t{EC_WAIT_POLL_LIMIT} + 4096;

// What the page keeps of a capture while it streams by: each access of the
// module, and the others one by one until kFoldSkipped of them follow each
// other; such a run goes on as one entry that counts them. Past
// kMostSingleSkipped single ones, every run of skipped accesses folds,
// however short, so that the page grows with the module's accesses and not
// with the capture's length, wherever other code's accesses fall.
inline constexpr std::uint64_t kFoldSkipped = 8;
inline constexpr std::uint64_t kMostSingleSkipped = 4096;

struct CaptureEntry {
  capture::CaptureAccess access;  // the first of a run
  std::uint64_t last_line = 0;
  std::uint64_t count = 0;  // accesses of a folded run; 0 for a single access
  bool skipped = false;     // a single access the module did not make
  // A few of the run's addresses, to name it.
  std::vector<std::pair<sim::Space, std::uint32_t>> addresses;
  bool more_addresses = false;
};

// The capture as the page shows it, kept one access at a time.
class CaptureEntries {
 public:
  enum class Kind {
    Module,
    Skipped,
    // A write of one of the module's configuration addresses to 0xCF8: the
    // module's only if a data access follows; settle() says which.
    Address,
  };
  void add(const capture::CaptureAccess& a, Kind kind);
  // The last Address entry was the module's, or it was not.
  void settle(bool module);
  [[nodiscard]] const std::deque<CaptureEntry>& entries() const { return entries_; }

 private:
  static CaptureEntry single(const capture::CaptureAccess& a);
  // A run that begins with `first`, a single access or a run.
  static CaptureEntry run_of(const CaptureEntry& first);
  static void join(CaptureEntry& run, const CaptureEntry& more);
  void add_skipped(CaptureEntry e);

  // A deque: no copy of what is kept as it grows.
  std::deque<CaptureEntry> entries_;
  std::uint64_t singles_ = 0;  // single skipped entries
  std::uint64_t tail_ = 0;     // single skipped entries at the end
  std::optional<std::size_t> address_;
  bool module_after_address_ = false;
};

// Chooses the module's accesses as the capture streams past.
class Selector {
 public:
  Selector(const capture::CaptureView& view, std::uint64_t from, std::uint64_t to,
           std::set<std::uint32_t> pm_bases, CaptureEntries* every = nullptr)
      : view_(view), from_(from), to_(to), pm_bases_(std::move(pm_bases)), every_(every) {}

  void take(const capture::CaptureAccess& a);

  // Call at the end, with the capture's view as it stands then: an address
  // write that nothing followed is not the module's.
  std::vector<capture::CaptureAccess> finish(const capture::CaptureView& view);
  [[nodiscard]] std::uint64_t seen() const { return seen_; }
  // More were chosen than one boot of the module makes; the rest were not kept.
  [[nodiscard]] bool too_many() const { return kept_.size() > kMostModuleAccesses; }
  [[nodiscard]] const std::vector<PairRace>& races() const { return races_; }

 private:
  void choose(const capture::CaptureAccess& a);
  void pair_access(const capture::CaptureAccess& a);
  void keep(const capture::CaptureAccess& a);
  void drop_pending();

  const capture::CaptureView& view_;
  std::uint64_t from_, to_;
  std::set<std::uint32_t> pm_bases_;
  CaptureEntries* every_;
  std::vector<capture::CaptureAccess> kept_;
  std::optional<std::size_t> pending_;
  std::uint32_t pending_value_ = 0;
  std::vector<PairRace> races_;
  bool open_race_ = false;
  unsigned raced_ = 0;  // the configuration addresses with a race since the last kept access
  std::uint64_t seen_ = 0;
};

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_SELECTION_H_
