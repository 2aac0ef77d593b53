#include "check/Check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "BoardProfiles.h"
#include "TarvikPeim/TarvikPeim.h"
#include "inputs/Nvram.h"

namespace tarvik::cli {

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

using sim::Access;
using sim::Dir;
using sim::Space;

constexpr std::uint32_t kModuleConfigAddresses[] = {0x8000F8A4u, 0x8000FA40u};
constexpr std::uint32_t kAcpiBaseAddress = 0x8000FA40u;
constexpr std::uint8_t kEcIbf = 0x02;
constexpr std::size_t kContext = 5;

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
constexpr std::uint64_t kMostModuleAccesses = 6 * 2 * std::uint64_t{EC_WAIT_POLL_LIMIT} + 4096;

// What the page keeps of a capture while it streams by: each access of the
// module, and the others one by one until kFoldSkipped of them follow each
// other; such a run goes on as one entry that counts them, so that the page
// grows with the module's accesses and not with the capture's length.
inline constexpr std::uint64_t kFoldSkipped = 8;

struct CaptureEntry {
  CaptureAccess access;  // the first of a run
  std::uint64_t last_line = 0;
  std::uint64_t count = 0;  // accesses of a folded run; 0 for a single access
  // A few of the run's addresses, to name it.
  std::vector<std::pair<Space, std::uint32_t>> addresses;
  bool more_addresses = false;
};

class CaptureEntries {
 public:
  void add(const CaptureAccess& a, bool chosen) {
    if (chosen) {
      entries_.push_back(single(a));
      run_ = 0;
      return;
    }
    if (run_ >= kFoldSkipped) {
      note(entries_.back(), a);
      return;
    }
    entries_.push_back(single(a));
    if (++run_ < kFoldSkipped) return;
    CaptureEntry folded = single(entries_[entries_.size() - kFoldSkipped].access);
    for (std::size_t i = entries_.size() - kFoldSkipped; i < entries_.size(); ++i)
      note(folded, entries_[i].access);
    entries_.resize(entries_.size() - kFoldSkipped);
    entries_.push_back(std::move(folded));
  }
  std::vector<CaptureEntry>& entries() { return entries_; }

 private:
  static CaptureEntry single(const CaptureAccess& a) {
    CaptureEntry e;
    e.access = a;
    e.last_line = a.line;
    return e;
  }
  static void note(CaptureEntry& run, const CaptureAccess& a) {
    ++run.count;
    run.last_line = a.line;
    const std::pair<Space, std::uint32_t> at{a.space, a.address};
    if (std::find(run.addresses.begin(), run.addresses.end(), at) != run.addresses.end()) return;
    if (run.addresses.size() < 4) {
      run.addresses.push_back(at);
    } else {
      run.more_addresses = true;
    }
  }

  std::vector<CaptureEntry> entries_;
  std::uint64_t run_ = 0;  // single skipped entries at the end
};

// Chooses the module's accesses as the capture streams past.
class Selector {
 public:
  Selector(const CaptureView& view, std::uint64_t from, std::uint64_t to,
           std::set<std::uint32_t> pm_bases, CaptureEntries* every = nullptr)
      : view_(view), from_(from), to_(to), pm_bases_(std::move(pm_bases)), every_(every) {}

  void take(const CaptureAccess& a) {
    if (a.line < from_ || (to_ != 0 && a.line > to_) || too_many()) return;
    ++seen_;
    choose(a);
    // A pending 0xCF8 write, or a memory access that the view turns out not
    // to see, counts as chosen here; left out at the end, it shows as a
    // single skipped access.
    if (every_ != nullptr) every_->add(a, !kept_.empty() && kept_.back().line == a.line);
  }

  // Call at the end, with the capture's view as it stands then: an address
  // write that nothing followed is not the module's.
  std::vector<CaptureAccess> finish(const CaptureView& view) {
    drop_pending();
    std::erase_if(kept_, [&](const CaptureAccess& a) {
      return a.space == Space::Mem && !view.sees(a.space, a.address);
    });
    return std::move(kept_);
  }
  [[nodiscard]] std::uint64_t seen() const { return seen_; }
  // More were chosen than one boot of the module makes; the rest were not kept.
  [[nodiscard]] bool too_many() const { return kept_.size() > kMostModuleAccesses; }
  [[nodiscard]] const std::vector<PairRace>& races() const { return races_; }

 private:
  void choose(const CaptureAccess& a) {
    // A QEMU trace's view takes in memory only once it shows an access that
    // nothing decodes, so memory is held against the view at the end.
    if (a.space == Space::Mem) {
      if (is_module_memory(a.address)) kept_.push_back(a);
      return;
    }
    if (!view_.sees(a.space, a.address)) return;
    const std::uint32_t port = a.address;
    if (port == 0xCF8 || (port >= 0xCFC && port <= 0xCFF)) {
      pair_access(a);
    } else if (is_fixed_module_port(port) || is_pm_port(port, pm_bases_)) {
      kept_.push_back(a);
    }
  }

  // The host bridge latches the configuration address only from a 32-bit
  // write to 0xCF8: a read of it, or a narrower write (0xCF9 is another
  // register), leaves the address as it was. The module's data access is
  // the next one at 0xCFC while its address is latched; other code's
  // accesses at 0xCFD-0xCFF come between without ending the pair.
  void pair_access(const CaptureAccess& a) {
    if (a.address == 0xCF8) {
      if (a.dir != Dir::Write || a.width != 32) return;
      if (pending_) races_.push_back({kept_[*pending_].line, pending_value_, a.line, a.value, 0});
      open_race_ = pending_.has_value();
      drop_pending();
      if (std::find(std::begin(kModuleConfigAddresses), std::end(kModuleConfigAddresses),
                    a.value) != std::end(kModuleConfigAddresses)) {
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
    kept_.push_back(a);
    // The module reads the ACPI base this way; its PM registers follow it.
    if (pending_value_ == kAcpiBaseAddress && a.dir == Dir::Read && a.width == 32) {
      const std::uint32_t base = a.value & 0xFFF8;
      if (base != 0) pm_bases_.insert(base);
    }
    pending_.reset();
  }
  void drop_pending() {
    if (pending_) kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(*pending_));
    pending_.reset();
  }

  const CaptureView& view_;
  std::uint64_t from_, to_;
  std::set<std::uint32_t> pm_bases_;
  CaptureEntries* every_;
  std::vector<CaptureAccess> kept_;
  std::optional<std::size_t> pending_;
  std::uint32_t pending_value_ = 0;
  std::vector<PairRace> races_;
  bool open_race_ = false;
  std::uint64_t seen_ = 0;
};

bool same_cycle(const CaptureAccess& c, const Access& a) {
  return c.space == a.space && c.dir == a.dir && c.width == a.width && c.address == a.address &&
         (a.dir == Dir::Read || !c.value_known || c.value == a.value);
}

// Holds the module's cycles inside the view against the captured ones.
// Replaying, it answers each matched read with the captured value; checking
// a board of its own, it only compares.
class Matcher final : public sim::BusResponder {
 public:
  Matcher(const std::vector<CaptureAccess>& kept, const CaptureView& view, bool answer_reads)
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

  const std::vector<CaptureAccess>& kept_;
  const CaptureView& view_;
  bool answer_;
};

struct Run {
  std::unique_ptr<sim::Board> board;
  sim::BootResult result;
  sim::CmosContents cmos;
  std::size_t cursor = 0;
  bool diverged = false;
  std::uint64_t diverged_seq = 0;
  std::vector<std::uint64_t> matched_seq;

  [[nodiscard]] bool matches(std::size_t kept) const { return !diverged && cursor == kept; }
};

Run boot_against(const sim::BoardConfig& config, const sim::CmosContents& cmos,
                 const sim::BootPlan& plan, sim::Executor& executor,
                 const std::vector<CaptureAccess>& kept, const CaptureView& view, bool replay) {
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

// Answers each read with the value it is given: drives a board through
// accesses that are already known, so that they come out named and
// annotated as in any trace.
class Script final : public sim::BusResponder {
 public:
  std::optional<std::uint32_t> on_read(const Access&) override { return value; }
  void on_write(const Access&) override {}
  std::uint32_t value = 0;
};

// A captured access wider than any bus cycle the board models (QEMU logs
// 64-bit ones): shown as captured, never driven.
constexpr const char* kWideAccess = "a 64-bit access, which the module never makes";
// Said of a write the capture logged without its value.
constexpr const char* kNoValue = " (the capture logs no value)";

Access as_captured(const CaptureAccess& c) {
  Access a;
  a.space = c.space;
  a.dir = c.dir;
  a.width = c.width;
  a.address = c.address;
  a.value = c.value;
  return a;
}

void drive(sim::Board& board, Script& script, Space space, Dir dir, unsigned width,
           std::uint32_t address, std::uint32_t value) {
  script.value = value;
  if (space == Space::Io) {
    if (dir == Dir::Read) {
      board.io_read(static_cast<std::uint16_t>(address), width);
    } else {
      board.io_write(static_cast<std::uint16_t>(address), width, value);
    }
  } else if (dir == Dir::Read) {
    board.mem_read(address, width);
  } else {
    board.mem_write(address, width, value);
  }
}

std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool is_status_read(const Access& a) {
  return a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D && a.width == 8;
}
bool is_delay(const Access& a) { return a.space == Space::Io && a.address == 0xED; }
bool is_ec_byte(const Access& a) {
  return a.space == Space::Io && a.dir == Dir::Write && (a.address == 0x25C || a.address == 0x25D);
}

// Where the module gave up on an EC that kept its input buffer full.
struct EcGiveUp {
  std::uint64_t polls = 0;
  std::optional<std::uint8_t> after_command;  // the command it had sent
  bool in_callback = false;
};

std::vector<EcGiveUp> ec_give_ups(const sim::Trace& trace, std::uint64_t up_to_seq) {
  std::vector<EcGiveUp> out;
  int command = -1;  // the open command, -1 for none
  unsigned data_left = 0;
  bool callback = false;
  std::uint64_t full = 0;
  auto end_run = [&](bool gave_up) {
    if (gave_up && full > 0) {
      EcGiveUp g;
      g.polls = full;
      if (command >= 0) g.after_command = static_cast<std::uint8_t>(command);
      g.in_callback = callback;
      out.push_back(g);
    }
    full = 0;
  };
  for (const Access& a : trace) {
    if (up_to_seq != 0 && a.seq >= up_to_seq) break;
    if (a.space == Space::Pei && a.reg == "entry point returned") callback = true;
    if (!sim::is_bus(a)) continue;
    if (is_status_read(a)) {
      if (a.value & kEcIbf) {
        ++full;
      } else {
        end_run(false);
      }
      continue;
    }
    if (is_delay(a)) continue;
    if (is_ec_byte(a)) {
      end_run(false);
      // A command stays open until its data bytes are in.
      if (a.address == 0x25D) {
        command = static_cast<int>(a.value & 0xFF);
        data_left = command == 0xB2 ? 1 : command == 0x81 ? 3 : 0;
      } else if (data_left > 0) {
        --data_left;
      }
      if (data_left == 0) command = -1;
      continue;
    }
    if (full > 0) {
      end_run(true);
      command = -1;
    }
  }
  if (up_to_seq == 0) end_run(true);
  return out;
}

std::string give_up_sentence(const EcGiveUp& g) {
  std::string what =
      g.after_command ? "after command " + hex(*g.after_command, 2)
                      : (g.in_callback ? "before the EC RAM write" : "before the S3 resume notice");
  std::string text = "the EC kept its input buffer full " + what + ": " + thousands(g.polls) +
                     " status reads; the module gave up";
  const bool ram_write = g.after_command ? *g.after_command == 0x81 : g.in_callback;
  text += ram_write ? " and EC RAM 0x07F5 was not written" : " and the EC got no resume notice";
  return text;
}

bool overlaps(std::uint32_t a, unsigned a_width, std::uint32_t b, unsigned b_width) {
  const std::uint64_t a_end = std::uint64_t{a} + a_width / 8,
                      b_end = std::uint64_t{b} + b_width / 8;
  return a < b_end && b < a_end;
}

std::string place(const Access& a) {
  return (a.space == Space::Io ? "port " + hex(a.address, 4) : "memory " + hex(a.address, 8));
}

// "00:1f.0 reg 0xA4", as the host bridge reads a configuration address.
std::string config_address_text(std::uint32_t v) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x:%02x.%x reg 0x%02X%s", (v >> 16) & 0xFF, (v >> 11) & 31,
                (v >> 8) & 7, v & 0xFC, (v & 0x80000000u) ? "" : ", disabled");
  return text;
}

class Describer {
 public:
  Describer(const std::vector<CaptureAccess>& kept, const Run& run,
            const std::vector<PairRace>& races)
      : kept_(kept), run_(run), races_(races), meanings_(annotate_accesses(*run.board)) {}

  Divergence describe() {
    Divergence d;
    const sim::Trace& trace = run_.board->trace();
    const std::size_t at = run_.cursor;
    for (std::size_t k = at > kContext ? at - kContext : 0; k < at; ++k)
      d.before.push_back(matched(k));
    for (std::size_t k = at; k-- > 0;) {
      if (kept_[k].dir == Dir::Read) {
        d.last_read = matched(k);
        break;
      }
    }
    if (run_.diverged_seq != 0) {
      const Access& a = trace[run_.diverged_seq - 1];
      d.module = ShownAccess{0, a.seq, a, meanings_[a.seq - 1]};
    }
    if (at < kept_.size()) d.captured = captured(at);
    d.explanation = explain(d);
    return d;
  }

 private:
  ShownAccess matched(std::size_t k) {
    const std::uint64_t seq = run_.matched_seq[k];
    return {kept_[k].line, seq, run_.board->trace()[seq - 1], meanings_[seq - 1]};
  }

  // The captured access, named by a board that has seen everything the
  // module did up to it.
  ShownAccess captured(std::size_t k) {
    const CaptureAccess& c = kept_[k];
    sim::Board shadow(run_.board->config(), run_.cmos);
    Script script;
    shadow.set_responder(&script);
    const std::uint64_t stop = run_.diverged_seq != 0 ? run_.diverged_seq : ~0ull;
    for (const Access& a : run_.board->trace()) {
      if (a.seq >= stop) break;
      if (sim::is_bus(a)) drive(shadow, script, a.space, a.dir, a.width, a.address, a.value);
    }
    if (c.width <= 32) {
      drive(shadow, script, c.space, c.dir, c.width, c.address, c.value);
    }
    ShownAccess out;
    out.line = c.line;
    if (c.width <= 32) {
      out.access = shadow.trace().back();
      out.meaning = annotate_accesses(shadow).back();
      if (!c.value_known) out.meaning += kNoValue;
    } else {
      out.access = as_captured(c);
      out.meaning = kWideAccess;
    }
    out.access.seq = 0;
    return out;
  }

  std::string explain(const Divergence& d) {
    const std::uint64_t stop = run_.diverged_seq;
    std::string prefix;
    const auto give_ups = ec_give_ups(run_.board->trace(), stop);
    if (!give_ups.empty() && d.before.size() > 0 && is_status_read(d.before.back().access))
      prefix = give_up_sentence(give_ups.back()) + "; then ";
    if (const PairRace* race = race_at(d)) {
      std::string text = prefix + "other code's write of " + hex(race->other, 8) + " (" +
                         config_address_text(race->other) + ") to 0xCF8 at line " +
                         std::to_string(race->other_line) +
                         " changed the configuration address between the module's address "
                         "write of " +
                         hex(race->address, 8) + " (" + config_address_text(race->address) +
                         ") at line " + std::to_string(race->address_line) + " and its data access";
      if (race->data_line != 0) {
        return text + " at line " + std::to_string(race->data_line) +
               ", which so reached that other register instead of the module's";
      }
      return text + ", which the capture does not show";
    }
    if (!d.captured) {
      return prefix + "the capture ends, but the module went on: " + d.module->meaning +
             " (the capture was cut short, or --to ends it too early)";
    }
    if (!d.module) {
      return prefix + "the module had finished, but the capture goes on at one of its addresses: " +
             d.captured->meaning +
             " (other code's access, or the module run again; end the check before line " +
             std::to_string(d.captured->line) + " with --to)";
    }
    const Access& m = d.module->access;
    const Access& c = d.captured->access;
    // One access at the same place, but of another width: not a choice the
    // module made, so no path explains it.
    if (m.space == c.space && m.dir == c.dir && m.width != c.width &&
        overlaps(m.address, m.width, c.address, c.width)) {
      const bool read = m.dir == Dir::Read;
      std::string text = prefix + "the capture shows a " + std::to_string(c.width) + "-bit " +
                         (read ? "read" : "write") + " where the module " +
                         (read ? "reads " : "writes ") + std::to_string(m.width) + " bits, at " +
                         place(c);
      if (c.address != m.address) text += " (the module's at " + place(m) + ")";
      return text + ": " + d.module->meaning +
             " (a different build of the module, or a capture that joins or splits bus cycles)";
    }
    if (is_status_read(m) && !is_status_read(c)) {
      return prefix + "the module kept polling the EC status where the capture shows " +
             d.captured->meaning + ": on the real board the module stopped waiting sooner";
    }
    if (!is_status_read(m) && is_status_read(c) && !give_ups.empty() && prefix.empty()) {
      return give_up_sentence(give_ups.back()) +
             ", but the capture shows it polling on: the module on the real board waited longer";
    }
    std::string steer;
    if (d.last_read) {
      steer = "the last value the board gave it was " + d.last_read->meaning + " at line " +
              std::to_string(d.last_read->line);
    }
    // The signature decides whether the module restores the defaults.
    if (d.last_read && d.last_read->access.reg == "CMOS[0xF8]") {
      const std::string line = std::to_string(d.last_read->line);
      const bool restores = m.address == 0x72 && m.dir == Dir::Write && m.value != 0xF1;
      const bool captured_restores = c.address == 0x72 && c.dir == Dir::Write && c.value != 0xF1;
      // The replay fed the module the captured signature, so a capture that
      // then goes the other way was not made by this module from that read.
      const std::string inconsistent =
          ": the capture is not consistent with this build of the module (a different build, "
          "or an access the capture misread)";
      if (d.last_read->access.value == 0xA5 && captured_restores && !restores) {
        return prefix + "the module read the signature 0xA5 at line " + line +
               " and kept its settings, but the capture shows the defaults written after that "
               "read" +
               inconsistent;
      }
      if (d.last_read->access.value != 0xA5 && restores && !captured_restores) {
        return prefix + "the module read the signature as " + hex(d.last_read->access.value, 2) +
               " at line " + line +
               " and restored the defaults, but the capture shows no restore after that read" +
               inconsistent;
      }
    }
    if (m.space == c.space && m.dir == c.dir && m.width == c.width && m.address == c.address) {
      return prefix + "the module wrote " + d.module->meaning + " where the capture shows " +
             d.captured->meaning + (steer.empty() ? "" : "; " + steer);
    }
    return prefix + "the module went another way: its next access is " + d.module->meaning +
           ", the capture's is " + d.captured->meaning + (steer.empty() ? "" : "; " + steer);
  }

  // The module's address write that other code's 32-bit write to 0xCF8
  // replaced, when that is where the module and the capture part.
  [[nodiscard]] const PairRace* race_at(const Divergence& d) const {
    if (!d.module) return nullptr;
    const Access& m = d.module->access;
    if (m.space != Space::Io || m.address != 0xCF8 || m.dir != Dir::Write || m.width != 32)
      return nullptr;
    const std::uint64_t after = run_.cursor > 0 ? kept_[run_.cursor - 1].line : 0;
    const std::uint64_t before = d.captured ? d.captured->line : ~0ull;
    for (const PairRace& r : races_) {
      if (r.address == m.value && r.address_line > after && r.address_line < before) return &r;
    }
    return nullptr;
  }

  const std::vector<CaptureAccess>& kept_;
  const Run& run_;
  const std::vector<PairRace>& races_;
  std::vector<std::string> meanings_;
};

// Every captured access for the page: the module's matched ones as the
// replay named them, the others (other code's, and the capture's after the
// divergence) by a board that has seen what the module did before them.
// A folded run of skipped accesses, by its count and a few addresses.
std::string skipped_run_text(const CaptureEntry& run) {
  std::string text = "skipped: ";
  (text += std::to_string(run.count)) += " accesses of other code or outside the view, at ";
  for (std::size_t i = 0; i < run.addresses.size(); ++i) {
    const auto& [space, address] = run.addresses[i];
    if (i != 0) text += i + 1 == run.addresses.size() && !run.more_addresses ? " and " : ", ";
    ((text += to_string(space)) += ' ') += hex(address, space == Space::Io ? 4 : 8);
  }
  return run.more_addresses ? text += " and others" : text;
}

std::vector<CapturedAccess> name_capture(const std::vector<CaptureEntry>& every,
                                         const std::vector<CaptureAccess>& kept, const Run& run) {
  const sim::Trace& trace = run.board->trace();
  const std::vector<std::string> meanings = annotate_accesses(*run.board);
  sim::Board shadow(run.board->config(), run.cmos);
  Script script;
  shadow.set_responder(&script);
  std::size_t driven = 0;
  auto drive_module_through = [&](std::uint64_t seq) {
    for (; driven < trace.size() && trace[driven].seq <= seq; ++driven) {
      const Access& a = trace[driven];
      if (sim::is_bus(a)) drive(shadow, script, a.space, a.dir, a.width, a.address, a.value);
    }
  };
  // The module's accesses before the divergence, or all when it finished.
  const std::uint64_t before_divergence = run.diverged_seq != 0 ? run.diverged_seq - 1 : ~0ull;

  std::vector<CapturedAccess> out(every.size());
  std::vector<std::pair<std::size_t, std::size_t>> by_shadow;  // row, shadow trace index
  std::size_t k = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    const CaptureAccess& c = every[i].access;
    CapturedAccess& row = out[i];
    row.index = c.line;
    row.last_index = every[i].last_line;
    if (every[i].count != 0) {
      // Left out of the naming board: other code's runs change no state the
      // module's own accesses are named by.
      row.skipped = true;
      row.folded = every[i].count;
      row.access = as_captured(c);
      row.meaning = skipped_run_text(every[i]);
      continue;
    }
    const bool module = k < kept.size() && kept[k].line == c.line;
    row.skipped = !module;
    if (module && k < run.cursor) {
      const std::uint64_t seq = run.matched_seq[k++];
      drive_module_through(seq);
      row.access = trace[seq - 1];
      row.meaning = meanings[seq - 1];
      continue;
    }
    if (module) {
      ++k;
      drive_module_through(before_divergence);
    }
    if (c.width > 32) {
      row.access = as_captured(c);
      row.meaning = kWideAccess;
      continue;
    }
    drive(shadow, script, c.space, c.dir, c.width, c.address, c.value);
    by_shadow.emplace_back(i, shadow.trace().size() - 1);
  }
  const std::vector<std::string> shadow_meanings = annotate_accesses(shadow);
  for (const auto& [i, at] : by_shadow) {
    out[i].access = shadow.trace()[at];
    out[i].meaning = shadow_meanings[at];
    if (!every[i].access.value_known) out[i].meaning += kNoValue;
  }
  return out;
}

// ---- the board the reads showed ----------------------------------------------

struct Inferred {
  BoardSettings settings;
  sim::CmosContents cmos;
  std::map<unsigned, std::uint8_t> cells_read;
  std::vector<Approximation> approximations;
};

// One line per setting: the first reason it is approximate.
void approximate(std::vector<Approximation>& approx, const std::string& setting,
                 const std::string& why) {
  for (const Approximation& a : approx) {
    if (a.setting == setting) return;
  }
  approx.push_back({setting, why});
}

template <typename Key, typename Value>
void first_read(std::map<Key, Value>& seen, const std::set<Key>& written, const Key& key,
                Value value, const std::string& name, std::vector<Approximation>& approx) {
  if (written.count(key)) return;
  auto [it, inserted] = seen.emplace(key, value);
  if (!inserted && it->second != value) {
    approximate(approx, name,
                "read as " + hex(it->second) + " and later as " + hex(value) +
                    " with no write between; the file keeps the first");
  }
}

// From the module's accesses before `until` (0: all of them).
Inferred infer_board(const Run& run, std::uint64_t until, const BoardSettings& base,
                     const NonBusInputs& inputs) {
  Inferred out;
  out.settings = base;
  out.cmos = run.cmos;
  BoardSettings& s = out.settings;
  BoardRegisters& r = s.registers;
  std::vector<Approximation>& approx = out.approximations;

  std::map<std::uint32_t, std::uint32_t> pci, pm, pcr;  // first reads
  std::set<std::uint32_t> pci_w, pm_w, pcr_w;
  std::map<unsigned, std::uint8_t> cells;
  std::set<unsigned> cells_w;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> bc;
  std::set<std::pair<std::uint8_t, std::uint8_t>> bc_w;

  std::uint32_t cf8 = 0, acpi_base = run.board->config().acpi_base_reg & 0xFFF8;
  std::uint8_t cmos_index = 0, bc_index = 0, ldn = 0;
  // pci keys: function << 12 | register
  auto pci_access = [&](unsigned function, unsigned reg, const Access& a) {
    const std::uint32_t key = function << 12 | reg;
    if (a.dir == Dir::Write) {
      pci_w.insert(key);
    } else {
      first_read(pci, pci_w, key, a.value, "pci " + hex(key, 4), approx);
      if (function == 2 && reg == 0x40) acpi_base = a.value & 0xFFF8;
    }
  };

  // The EC: full reads in each wait, by the bytes it had taken then.
  struct Wait {
    unsigned bytes = 0;
    std::uint64_t full = 0;
    bool ready = false;
  };
  std::vector<Wait> waits;
  Wait wait;
  bool waiting = false;
  unsigned ec_bytes = 0;
  std::optional<std::uint8_t> status_bits;
  auto end_wait = [&](bool ready) {
    if (!waiting) return;
    wait.ready = ready;
    waits.push_back(wait);
    waiting = false;
  };

  for (const Access& a : run.board->trace()) {
    if (until != 0 && a.seq >= until) break;
    if (!sim::is_bus(a)) continue;
    const bool read = a.dir == Dir::Read;
    // A read that nothing decoded and that came back as the bus floats
    // showed no register: the profile answers it so already.
    if (read && (a.device == "unclaimed" || a.device == "lpc")) {
      const sim::BoardConfig& c = run.board->config();
      const std::uint32_t floating =
          (a.space == Space::Io ? c.unclaimed_io_value : c.unclaimed_mem_value) &
          sim::width_mask(a.width);
      if (a.value == floating) continue;
    }
    if (a.space == Space::Io) {
      const std::uint32_t port = a.address;
      if (is_status_read(a)) {
        if (!waiting) wait = {ec_bytes, 0, false};
        waiting = true;
        const auto bits = static_cast<std::uint8_t>(a.value & ~kEcIbf);
        if (!status_bits) {
          status_bits = bits;
        } else if (*status_bits != bits) {
          approximate(approx, "ec_status_bits",
                      "the EC status bits besides the input-buffer flag "
                      "vary (" +
                          hex(*status_bits, 2) + ", " + hex(bits, 2) + ")");
          status_bits = bits;
        }
        if (a.value & kEcIbf) {
          ++wait.full;
        } else {
          end_wait(true);
        }
        continue;
      }
      if (port == 0xED) continue;
      if (is_ec_byte(a)) {
        end_wait(false);
        ++ec_bytes;
        continue;
      }
      end_wait(false);
      if (port == 0x72 && !read) {
        cmos_index = static_cast<std::uint8_t>(a.value);
      } else if (port == 0x73) {
        const unsigned cell = cmos_index | 0x80u;
        if (read) {
          first_read(cells, cells_w, cell, static_cast<std::uint8_t>(a.value),
                     "cmos_cells." + hex(cell, 2), approx);
        } else {
          cells_w.insert(cell);
        }
      } else if (port == 0x25E && !read) {
        bc_index = static_cast<std::uint8_t>(a.value);
      } else if (port == 0x25F) {
        if (bc_index == 0x07) {
          if (!read) ldn = static_cast<std::uint8_t>(a.value);
        } else if (read) {
          first_read(bc, bc_w, {ldn, bc_index}, static_cast<std::uint8_t>(a.value),
                     "board_controller." + hex(ldn, 2) + "." + hex(bc_index, 2), approx);
        } else {
          bc_w.insert({ldn, bc_index});
        }
      } else if (port == 0xCF8 && !read && a.width == 32) {
        cf8 = a.value;
      } else if (port >= 0xCFC && port <= 0xCFF) {
        if ((cf8 & 0x80FFF800u) == 0x8000F800u)  // bus 0, device 31
          pci_access((cf8 >> 8) & 7, (cf8 & 0xFC) | (port - 0xCFC), a);
      } else if (acpi_base != 0 &&
                 (port == acpi_base || port == acpi_base + 4 || port == acpi_base + 0x30)) {
        const std::uint32_t offset = port - acpi_base;
        if (read) {
          first_read(pm, pm_w, offset, a.value, "pm " + hex(offset, 2), approx);
        } else {
          pm_w.insert(offset);
        }
      }
      continue;
    }
    end_wait(false);
    if (a.address >= 0xE0000000u && a.address < 0xF0000000u) {
      const std::uint32_t offset = a.address - 0xE0000000u;
      if ((offset >> 15) == 31)  // bus 0, device 31
        pci_access((offset >> 12) & 7, offset & 0xFFF, a);
    } else if (a.address >= 0xFD000000u && a.address < 0xFE000000u && a.width == 32) {
      if (read) {
        first_read(pcr, pcr_w, a.address, a.value, "pcr." + hex(a.address, 8), approx);
      } else {
        pcr_w.insert(a.address);
      }
    }
  }
  end_wait(false);

  for (const auto& [key, value] : pci) {
    const unsigned function = key >> 12, reg = key & 0xFFF;
    if (function == 0 && reg == 0x02) s.pch_id = static_cast<std::uint16_t>(value);
    if (function == 0 && reg >= 0x84 && reg <= 0x90 && (reg & 3) == 0)
      s.lpc_slots[(reg - 0x84) / 4] = value;
    if (function == 0 && reg == 0x98) r.lpc_gen_mem = value;
    if (function == 0 && reg == 0xA4) r.lpc_reg_a4 = static_cast<std::uint16_t>(value);
    if (function == 2 && reg == 0x40) r.acpi_base_reg = value;
  }
  for (const auto& [offset, value] : pm) {
    if (offset == 0x00) r.pm1_sts = static_cast<std::uint16_t>(value);
    if (offset == 0x04) r.pm1_cnt = static_cast<std::uint16_t>(value);
    if (offset == 0x30) r.smi_en = value;
  }
  for (const auto& [address, value] : pcr) {
    if (address == 0xFDEF2234u) s.dmi_locked = (value & 0x80000000u) != 0;
    r.pcr[address] = value;
  }
  r.board_ctl = bc;
  for (const auto& [cell, value] : cells) out.cmos.bytes[cell] = value;
  out.cells_read = cells;

  // The EC: how many full reads follow each byte, and where it hung.
  if (status_bits) r.ec_status_bits = *status_bits;
  std::optional<std::uint64_t> delay;
  std::optional<unsigned> stuck;
  for (const Wait& w : waits) {
    if (!w.ready) {
      if (!stuck) stuck = w.bytes;
      continue;
    }
    if (stuck) {
      approximate(approx, "ec",
                  "the EC took bytes again after it had hung; the file keeps it hung "
                  "after " +
                      std::to_string(*stuck) + " bytes");
      continue;
    }
    if (w.bytes == 0) {
      if (w.full != 0)
        approximate(approx, "ec",
                    "the EC was busy before its first byte (" + std::to_string(w.full) +
                        " status reads), which no setting "
                        "gives");
      continue;
    }
    if (delay && *delay != w.full) {
      approximate(approx, "ec",
                  "the EC's delays vary (" + std::to_string(*delay) + " and " +
                      std::to_string(w.full) +
                      " status reads after a byte); the file keeps the first");
      continue;
    }
    delay = w.full;
  }
  s.ec_busy_polls = static_cast<unsigned>(std::min<std::uint64_t>(delay.value_or(0), 1'000'000));
  r.ec_stuck_after = stuck.value_or(sim::kEcNever);
  if (r.ec_stuck_after == sim::kEcNever) r.ec_stuck_after.reset();

  s.boot_mode_fails = inputs.boot_mode == NonBusInputs::BootMode::Fails;
  s.notify_fails = inputs.notify_fails;
  s.interrupts_on = inputs.interrupts_on;
  r.boot_mode = inputs.boot_mode == NonBusInputs::BootMode::S3 ? 0x11u : 0x00u;
  return out;
}

std::string toml_text(const Inferred& inferred, const NonBusInputs& inputs,
                      const CheckReport& report, const std::optional<Divergence>& difference) {
  const BoardSettings& s = inferred.settings;
  const BoardRegisters& r = s.registers;
  std::ostringstream t;
  t << "# The board that the capture " << report.capture << " showed, as tarvik-sim check\n"
    << "# found it (view " << report.view.describe() << ").\n";
  if (report.approximations.empty() && !difference) {
    t << "# `tarvik-sim run` on this file makes the same accesses within that view.\n";
  } else {
    t << "# Approximate: no board setting gives exactly what the capture shows:\n";
    for (const Approximation& a : report.approximations)
      t << "#   " << a.setting << ": " << a.why << "\n";
    if (difference && difference->captured)
      t << "#   the first access that differs is at line " << difference->captured->line
        << " of the capture\n";
    else if (difference && difference->module)
      t << "#   the boot makes an access the capture does not have (module access "
        << difference->module->seq << ")\n";
  }
  t << "description = \"the board of " << report.capture << "\"\n\n[board]\n";
  t << "profile = \"" << s.profile << "\"\n";
  if (s.pch_id) t << "pch = " << hex(*s.pch_id, 4) << "\n";
  t << "cmos = \"blank\"\n";
  t << "cmos_cells = {";
  bool first = true;
  for (unsigned cell = 0x80; cell < 0x100; ++cell) {
    const std::uint8_t v = inferred.cmos.bytes[cell];
    if (v == 0 && !inferred.cells_read.count(cell)) continue;
    t << (first ? " " : ", ") << hex(cell, 2) << " = " << hex(v, 2);
    first = false;
  }
  t << (first ? "}" : " }") << "\n";
  t << "ec = \""
    << (s.ec_busy_polls == 0               ? std::string("ok")
        : s.ec_busy_polls == sim::kEcNever ? std::string("stuck")
                                           : "slow:" + std::to_string(s.ec_busy_polls))
    << "\"\n";
  if (r.ec_stuck_after) t << "ec_stuck_after = " << *r.ec_stuck_after << "\n";
  if (r.ec_status_bits) t << "ec_status_bits = " << hex(*r.ec_status_bits, 2) << "\n";
  t << "dmi_locked = " << (s.dmi_locked ? "true" : "false") << "\n";
  t << "lpc_slots = {";
  first = true;
  for (unsigned i = 0; i < 4; ++i) {
    if (!s.lpc_slots[i]) continue;
    t << (first ? " " : ", ") << i << " = " << hex(*s.lpc_slots[i], 8);
    first = false;
  }
  t << (first ? "}" : " }") << "\n";
  if (r.lpc_gen_mem) t << "memory_window = " << hex(*r.lpc_gen_mem, 8) << "\n";
  if (r.lpc_reg_a4) t << "reg_a4 = " << hex(*r.lpc_reg_a4, 4) << "\n";
  if (r.acpi_base_reg) t << "acpi_base = " << hex(*r.acpi_base_reg, 8) << "\n";
  if (r.pm1_sts) t << "pm1_sts = " << hex(*r.pm1_sts, 4) << "\n";
  if (r.pm1_cnt) t << "pm1_cnt = " << hex(*r.pm1_cnt, 4) << "\n";
  if (r.smi_en) t << "smi_en = " << hex(*r.smi_en, 8) << "\n";
  if (!r.pcr.empty()) {
    t << "pcr = {";
    first = true;
    for (const auto& [address, value] : r.pcr) {
      t << (first ? " " : ", ") << hex(address, 8) << " = " << hex(value, 8);
      first = false;
    }
    t << " }\n";
  }
  if (!r.board_ctl.empty()) {
    std::map<std::uint8_t, std::vector<std::pair<std::uint8_t, std::uint8_t>>> by_device;
    for (const auto& [key, value] : r.board_ctl)
      by_device[key.first].push_back({key.second, value});
    t << "board_controller = {";
    first = true;
    for (const auto& [device, regs] : by_device) {
      t << (first ? " " : ", ") << hex(device, 2) << " = {";
      bool first_reg = true;
      for (const auto& [reg, value] : regs) {
        t << (first_reg ? " " : ", ") << hex(reg, 2) << " = " << hex(value, 2);
        first_reg = false;
      }
      t << " }";
      first = false;
    }
    t << " }\n";
  }
  t << "# What the bus does not show; these reproduce the capture.\n";
  t << "boot_mode = " << hex(r.boot_mode.value_or(0), 2) << "\n";
  t << "boot_mode_fails = " << (s.boot_mode_fails ? "true" : "false") << "\n";
  t << "notify_fails = " << (s.notify_fails ? "true" : "false") << "\n";
  t << "interrupts = " << (s.interrupts_on ? "true" : "false") << "\n";
  t << "runs_from = \"" << sim::to_string(inputs.runs_from) << "\"\n";
  t << "\n[[boot]]\nname = \"the captured boot\"\n";
  t << "callbacks = " << (inputs.callback_ran || inputs.notify_fails ? 1 : 0) << "\n";
  return t.str();
}

}  // namespace

// ---- non-bus inputs -------------------------------------------------------------

std::string_view boot_mode_name(NonBusInputs::BootMode mode) {
  switch (mode) {
    case NonBusInputs::BootMode::S3:
      return "S3";
    case NonBusInputs::BootMode::Other:
      return "not S3";
    case NonBusInputs::BootMode::Fails:
      return "GetBootMode fails";
  }
  return "?";
}

std::string NonBusInputs::describe() const {
  return "boot mode " + std::string(boot_mode_name(boot_mode)) + ", NotifyPpi " +
         (notify_fails ? "fails" : "ok") + ", interrupts " + (interrupts_on ? "on" : "off") +
         ", callback " + (callback_ran ? "ran" : "not run") + ", runs from " +
         std::string(sim::to_string(runs_from));
}

void NonBusInputs::apply(sim::BoardConfig& config, sim::BootPlan& plan) const {
  config.boot_mode = boot_mode == BootMode::S3 ? 0x11u : 0x00u;
  config.get_boot_mode_fails.reset();
  if (boot_mode == BootMode::Fails) config.get_boot_mode_fails = 0x80000007u;
  config.notify_ppi_fails.reset();
  if (notify_fails) config.notify_ppi_fails = 0x80000009u;
  config.interrupts_enabled = interrupts_on;
  plan.memory_installs = callback_ran || notify_fails ? 1 : 0;
  plan.runs_from = runs_from;
}

std::vector<NonBusInputs> all_non_bus_inputs(const std::vector<sim::RunsFrom>& places) {
  std::vector<NonBusInputs> out;
  using M = NonBusInputs::BootMode;
  for (M mode : {M::Other, M::Fails, M::S3}) {
    for (bool notify_fails : {false, true}) {
      for (bool interrupts : {true, false}) {
        for (bool callback : {true, false}) {
          // With NotifyPpi failed there is no callback to run.
          if (notify_fails && callback) continue;
          for (sim::RunsFrom where : places)
            out.push_back({mode, notify_fails, interrupts, callback, where});
        }
      }
    }
  }
  return out;
}

// ---- the check ------------------------------------------------------------------

CheckOutcome run_check(const CheckCommand& command, sim::Executor& executor) {
  CheckOutcome outcome;
  // Where the module may run: as asked, else every place the executor can
  // model, the board's own first.
  std::vector<sim::RunsFrom> places;
  if (command.runs_from) {
    if (!executor.can_run_from(*command.runs_from)) {
      BoardSettings asked = command.settings;
      asked.runs_from = command.runs_from;
      outcome.error = {"", 0, 0, "--runs-from", runs_from_on(asked, executor).error.what};
      return outcome;
    }
    places.push_back(*command.runs_from);
  } else {
    const sim::RunsFrom own = sim::board_profile_runs_from(command.settings.profile);
    if (executor.can_run_from(own)) places.push_back(own);
    for (sim::RunsFrom where : sim::kAllRunsFrom) {
      if (where != own && executor.can_run_from(where)) places.push_back(where);
    }
  }
  auto reader = CaptureReader::open(command.capture, command.format, outcome.error);
  if (!reader) return outcome;
  CheckReport report;
  report.capture = command.capture;
  report.format = reader->format();

  // The view is known once a JSON Lines capture's first line is read.
  std::optional<CaptureAccess> first;
  CaptureAccess a;
  if (reader->next(a)) first = a;
  if (reader->failed()) {
    outcome.error = reader->error();
    return outcome;
  }
  report.view = command.view.value_or(reader->view());

  std::set<std::uint32_t> bases;
  if ((command.board.acpi_base_reg & 0xFFF8) != 0)
    bases.insert(command.board.acpi_base_reg & 0xFFF8);
  CaptureEntries every;
  Selector selector(report.view, command.from, command.to, bases,
                    command.output.html ? &every : nullptr);
  std::uint64_t total = 0;
  if (first) {
    ++total;
    selector.take(*first);
    while (reader->next(a)) {
      ++total;
      selector.take(a);
    }
  }
  outcome.warnings = reader->warnings();
  if (reader->failed()) {
    outcome.error = reader->error();
    return outcome;
  }
  if (total == 0) {
    std::string why = "the capture holds no accesses";
    // tarvik-sim's own JSON lists the accesses only when asked for a trace.
    if (report.format == CaptureFormat::Jsonl)
      why +=
          "; tarvik-sim's JSON output has them only with a trace: make the capture with "
          "--format json --trace full (run prints no trace by default)";
    outcome.error = {command.capture, 0, 0, "", why};
    return outcome;
  }
  const std::string lines = " (the capture has " + thousands(reader->lines()) + " lines)";
  if (command.to != 0 && command.from > command.to) {
    outcome.error = {"", 0, 0, "",
                     "--from " + std::to_string(command.from) + " is after --to " +
                         std::to_string(command.to) + lines};
    return outcome;
  }
  if (command.from > reader->lines()) {
    outcome.error = {
        "", 0, 0, "",
        "--from " + std::to_string(command.from) + " is past the capture's end" + lines};
    return outcome;
  }
  if (selector.too_many()) {
    outcome.error = {command.capture, 0, 0, "",
                     "more than " + thousands(kMostModuleAccesses) +
                         " accesses at the module's ports and addresses, more than any boot of "
                         "the module makes: two boots, or other code at its ports; cut the "
                         "capture with --from and --to"};
    return outcome;
  }
  if (!command.view) report.view = reader->view();
  const std::vector<CaptureAccess> kept = selector.finish(report.view);
  const std::vector<PairRace> races = selector.races();
  report.capture_accesses = selector.seen();
  report.module_accesses = kept.size();
  report.skipped = total - kept.size();

  // Every combination of what the bus does not show: the first match, in the
  // order of preference, else the combination that went furthest (the first
  // of those on a tie) is the one named.
  std::optional<Run> best;
  std::size_t best_index = 0;
  for (const NonBusInputs& inputs : all_non_bus_inputs(places)) {
    sim::BoardConfig config = command.board;
    sim::BootPlan plan;
    inputs.apply(config, plan);
    Run run = boot_against(config, command.cmos, plan, executor, kept, report.view, true);
    CombinationResult result;
    result.inputs = inputs;
    result.matched = run.cursor;
    const bool match = run.matches(kept.size());
    if (!match) {
      // Where it went wrong, without the annotation (only the best gets that).
      Divergence d;
      if (run.cursor < kept.size()) {
        ShownAccess c;
        c.line = kept[run.cursor].line;
        d.captured = c;
      }
      result.divergence = d;
    }
    report.combinations.push_back(std::move(result));
    const bool better = !best || (match && best->diverged) ||
                        (best->diverged && !match && run.cursor > best->cursor);
    if (better) {
      best = std::move(run);
      best_index = report.combinations.size() - 1;
    }
  }
  report.best = best_index;
  report.places = places;
  const NonBusInputs& inputs = report.combinations[best_index].inputs;
  if (best->diverged)
    report.combinations[best_index].divergence = Describer(kept, *best, races).describe();

  // What the capture shows ends where the module parted from it: past that
  // only the simulated board answered, so nothing there is found or emitted.
  const std::uint64_t shown_until = best->diverged_seq;  // 0: the whole boot
  if (report.view.sees(Space::Io, 0x25D)) {
    for (const EcGiveUp& g : ec_give_ups(best->board->trace(), shown_until))
      report.findings.push_back(give_up_sentence(g));
  }
  for (const Access& x : best->board->trace()) {
    if (shown_until != 0 && x.seq >= shown_until) break;
    if (x.space == Space::Io && x.address == 0x73 && x.dir == Dir::Write && x.reg == "CMOS[0xF8]" &&
        x.value == 0xA5 && report.view.sees(Space::Io, 0x73)) {
      report.findings.push_back("the CMOS signature was missing: the module restored the defaults");
      break;
    }
  }

  // The board the reads showed, booted on its own and held against the capture.
  Inferred inferred = infer_board(*best, shown_until, command.settings, inputs);
  report.approximations = inferred.approximations;
  auto config = make_board_config(inferred.settings, {});
  if (config) {
    sim::BootPlan plan;
    plan.memory_installs = inputs.callback_ran || inputs.notify_fails ? 1 : 0;
    plan.runs_from = inputs.runs_from;
    Run own = boot_against(*config.value, inferred.cmos, plan, executor, kept, report.view, false);
    if (own.diverged) report.emitted_difference = Describer(kept, own, races).describe();
    BootInput input;
    // Past a divergence this boot runs on the simulated board's answers alone.
    const auto& diverged = report.combinations[best_index].divergence;
    input.name = !diverged ? std::string("the boot the capture shows")
                 : diverged->captured
                     ? "the board the capture shows before line " +
                           std::to_string(diverged->captured->line) + ", booted on its own"
                     : std::string("the board the capture shows, booted on its own");
    input.executor = executor.name();
    input.runs_from = inputs.runs_from;
    input.cmos_before = inferred.cmos;
    report.summary = summarize(*own.board, own.result, input);
  }
  report.emitted_board = toml_text(inferred, inputs, report, report.emitted_difference);
  if (command.output.html) {
    report.captured = name_capture(every.entries(), kept, *best);
    report.replay = std::move(best->board);
  }
  outcome.report = std::move(report);
  return outcome;
}

// ---- output ---------------------------------------------------------------------

namespace {

std::string access_text(const Access& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%-3s %s%-2u %s", std::string(to_string(a.space)).c_str(),
                a.dir == Dir::Read ? "R" : "W", a.width,
                hex(a.address, a.space == Space::Io ? 4 : 8).c_str());
  return text;
}

void print_row(std::ostream& out, const std::string& who, const ShownAccess& s) {
  char head[48];
  std::snprintf(head, sizeof head, "  %-16s", who.c_str());
  out << head << access_text(s.access) << "  " << s.meaning << '\n';
}

void print_divergence(std::ostream& out, const Divergence& d) {
  for (const ShownAccess& s : d.before) print_row(out, "line " + std::to_string(s.line), s);
  if (d.captured) {
    print_row(out, "> line " + std::to_string(d.captured->line), *d.captured);
  } else {
    out << "  > capture ended\n";
  }
  if (d.module) {
    print_row(out, "  module #" + std::to_string(d.module->seq), *d.module);
  } else {
    out << "    module         finished\n";
  }
  out << d.explanation << '\n';
}

Json shown_json(const ShownAccess& s) {
  Json j;
  if (s.line != 0) j["line"] = s.line;
  if (s.seq != 0) j["seq"] = s.seq;
  j["space"] = std::string(to_string(s.access.space));
  j["dir"] = s.access.dir == Dir::Read ? "read" : "write";
  j["width"] = s.access.width;
  j["address"] = hex(s.access.address, s.access.space == Space::Io ? 4 : 8);
  j["value"] = hex(s.access.value, std::max(2, s.access.width / 4));
  j["meaning"] = s.meaning;
  return j;
}

Json divergence_json(const Divergence& d) {
  Json j;
  j["captured"] = d.captured ? shown_json(*d.captured) : Json();
  j["module"] = d.module ? shown_json(*d.module) : Json();
  Json before = Json::array();
  for (const ShownAccess& s : d.before) before.push_back(shown_json(s));
  j["before"] = before;
  j["last_read"] = d.last_read ? shown_json(*d.last_read) : Json();
  j["explanation"] = d.explanation;
  return j;
}

// For each input: the values that appear in a matching combination.
std::vector<std::pair<std::string, std::set<std::string>>> matching_values(const CheckReport& r) {
  std::vector<std::pair<std::string, std::set<std::string>>> out = {{"boot mode", {}},
                                                                    {"NotifyPpi", {}},
                                                                    {"interrupts at entry", {}},
                                                                    {"callback", {}},
                                                                    {"runs from", {}}};
  for (const CombinationResult& c : r.combinations) {
    if (c.divergence) continue;
    out[0].second.insert(std::string(boot_mode_name(c.inputs.boot_mode)));
    out[1].second.insert(c.inputs.notify_fails ? "fails" : "ok");
    out[2].second.insert(c.inputs.interrupts_on ? "on" : "off");
    out[3].second.insert(c.inputs.callback_ran ? "ran" : "not run");
    out[4].second.insert(std::string(sim::to_string(c.inputs.runs_from)));
  }
  return out;
}

std::string_view boot_phrase(NonBusInputs::BootMode mode) {
  switch (mode) {
    case NonBusInputs::BootMode::S3:
      return "an S3 resume";
    case NonBusInputs::BootMode::Other:
      return "a normal boot";
    case NonBusInputs::BootMode::Fails:
      return "a boot whose GetBootMode failed";
  }
  return "a boot";
}

// Said only when the module in place from flash does not match: a capture
// of a module whose stores last.
std::string runs_from_phrase(const CheckReport& r) {
  bool flash = false, ram = false, moved = false;
  for (const CombinationResult& c : r.combinations) {
    if (c.divergence) continue;
    flash |= c.inputs.runs_from == sim::RunsFrom::Flash;
    ram |= c.inputs.runs_from == sim::RunsFrom::Ram;
    moved |= c.inputs.runs_from == sim::RunsFrom::Moved;
  }
  if (flash || (!ram && !moved)) return "";
  std::string text = " with the module ";
  if (ram) text += "run from RAM";
  if (ram && moved) text += " or ";
  if (moved) text += "moved to RAM when memory was installed";
  return text;
}

// On a divergence: the places the module was not run from, which may be
// where the capture's firmware ran it.
std::string untried_places(const CheckReport& r) {
  std::string list;
  for (sim::RunsFrom where : sim::kAllRunsFrom) {
    if (std::find(r.places.begin(), r.places.end(), where) != r.places.end()) continue;
    (list += list.empty() ? "" : " or ") += sim::to_string(where);
  }
  if (list.empty()) return "";
  return "Not tried with the module run from " + list +
         " (the native executor runs it from ram only; the image executor tries every place "
         "unless --runs-from names one)";
}

// The verdict's first line.
std::string headline(const CheckReport& r) {
  const CombinationResult& best = r.combinations[r.best];
  std::string text;
  if (r.matches()) {
    (((text = "capture matches ") += boot_phrase(best.inputs.boot_mode)) += runs_from_phrase(r)) +=
        ": ";
    (text += std::to_string(r.module_accesses)) += " accesses of the module, ";
    return (text += std::to_string(r.skipped)) += " others skipped";
  }
  if (best.divergence->captured) {
    ((text = "capture diverges at line ") += std::to_string(best.divergence->captured->line)) +=
        ": ";
    (((text += std::to_string(best.matched)) += " of ") += std::to_string(r.module_accesses)) +=
        " accesses of the module matched (";
  } else {
    ((text = "capture ends before the module does: all ") += std::to_string(r.module_accesses)) +=
        " accesses of the module in it matched (";
  }
  ((text += std::to_string(r.skipped)) += " others skipped), best with ") += best.inputs.describe();
  return text;
}

std::string inputs_heading(const CheckReport& r) {
  std::size_t count = 0;
  for (const auto& c : r.combinations) count += c.divergence ? 0 : 1;
  std::string text = "Inputs the bus does not show (";
  (((text += std::to_string(count)) += " of ") += std::to_string(r.combinations.size())) +=
      " combinations match):";
  return text;
}

// "boot mode: only S3 matches", one per input.
std::vector<std::string> input_lines(const CheckReport& r) {
  std::vector<std::string> lines;
  for (const auto& [name, values] : matching_values(r)) {
    std::string list;
    for (const auto& v : values) (list += list.empty() ? "" : " or ") += v;
    std::string line = name;
    ((line += ": ") += values.size() == 1 ? "only " : "") += list;
    lines.push_back(line += " matches");
  }
  return lines;
}

}  // namespace

void print_check_text(std::ostream& out, const CheckReport& r, const Style& style) {
  const CombinationResult& best = r.combinations[r.best];
  out << "Capture " << r.capture << " (" << to_string(r.format) << ", view " << r.view.describe()
      << ")\n";
  out << headline(r) << '\n';
  if (r.matches()) {
    out << inputs_heading(r) << '\n';
    for (const auto& line : input_lines(r)) out << "  " << line << '\n';
  } else {
    print_divergence(out, *best.divergence);
    if (const std::string note = untried_places(r); !note.empty()) out << note << '\n';
  }
  for (const auto& f : r.findings) out << "Found: " << f << '\n';
  for (const auto& a : r.approximations)
    out << "Approximate board setting " << a.setting << ": " << a.why << '\n';
  if (r.emitted_difference && r.matches()) {
    out << "The board these reads describe does not reproduce the capture on its own:\n";
    print_divergence(out, *r.emitted_difference);
  }
  if (r.summary) {
    out << '\n';
    print_summary_text(out, *r.summary, style);
  }
}

void print_check_json(std::ostream& out, const CheckReport& r) {
  Json j;
  j["type"] = "check";
  j["capture"] = r.capture;
  j["format"] = std::string(to_string(r.format));
  j["view"] = r.view.describe();
  j["match"] = r.matches();
  j["headline"] = headline(r);
  j["module_accesses"] = r.module_accesses;
  j["skipped"] = r.skipped;
  Json combos = Json::array();
  for (const CombinationResult& c : r.combinations) {
    Json o;
    o["boot_mode"] = std::string(boot_mode_name(c.inputs.boot_mode));
    o["notify_fails"] = c.inputs.notify_fails;
    o["interrupts"] = c.inputs.interrupts_on;
    o["callback_ran"] = c.inputs.callback_ran;
    o["runs_from"] = std::string(sim::to_string(c.inputs.runs_from));
    o["match"] = !c.divergence.has_value();
    o["matched"] = c.matched;
    o["diverges_at_line"] =
        c.divergence && c.divergence->captured ? Json(c.divergence->captured->line) : Json();
    combos.push_back(o);
  }
  j["combinations"] = combos;
  Json places = Json::array();
  for (sim::RunsFrom where : r.places) places.push_back(std::string(sim::to_string(where)));
  j["runs_from_tried"] = places;
  Json inputs;
  for (const auto& [name, values] : matching_values(r)) inputs[name] = values;
  j["matching_inputs"] = inputs;
  const CombinationResult& best = r.combinations[r.best];
  j["divergence"] = best.divergence ? divergence_json(*best.divergence) : Json();
  j["findings"] = r.findings;
  Json approx = Json::array();
  for (const auto& a : r.approximations) approx.push_back({{"setting", a.setting}, {"why", a.why}});
  j["approximations"] = approx;
  j["emitted_board_differs"] =
      r.emitted_difference ? divergence_json(*r.emitted_difference) : Json();
  out << j.dump() << '\n';
  if (r.summary) out << summary_json(*r.summary).dump() << '\n';
}

CheckView check_view(const CheckReport& r) {
  CheckView v;
  v.capture_name = r.capture;
  ((((v.capture_name += " (") += to_string(r.format)) += ", view ") += r.view.describe()) += ")";
  v.capture = r.captured;
  v.headline = headline(r);
  v.matches = r.matches();
  const CombinationResult& best = r.combinations[r.best];
  if (best.divergence) {
    const Divergence& d = *best.divergence;
    if (d.module) v.divergence_seq = d.module->seq;
    if (d.captured) v.divergence_capture = d.captured->line;
    v.explanation = d.explanation;
  }
  if (r.matches()) {
    v.inputs_heading = inputs_heading(r);
    v.inputs = input_lines(r);
  } else {
    v.inputs_heading =
        "No combination of the inputs the bus does not show matches; this one "
        "went furthest:";
    v.inputs.push_back(best.inputs.describe());
    if (const std::string note = untried_places(r); !note.empty()) v.notes.push_back(note);
  }
  for (const auto& f : r.findings) {
    std::string note = "Found: ";
    v.notes.push_back(note += f);
  }
  for (const auto& a : r.approximations) {
    std::string note = "Approximate board setting ";
    ((note += a.setting) += ": ") += a.why;
    v.notes.push_back(note);
  }
  if (r.emitted_difference && r.matches()) {
    std::string note = "The board these reads describe does not reproduce the capture on its own: ";
    v.notes.push_back(note += r.emitted_difference->explanation);
  }
  if (r.matches()) {
    v.board_scope = "The board below is the one the whole capture shows.";
  } else if (best.divergence->captured) {
    ((((v.board_scope = "The board below is what the capture shows before line ") +=
       std::to_string(best.divergence->captured->line)) += ", where it parts from the module (") +=
     std::to_string(best.matched)) += " of ";
    (v.board_scope += std::to_string(r.module_accesses)) += " accesses of the module matched).";
  } else {
    v.board_scope =
        "The board below is what the whole capture shows; it ends before the module does.";
  }
  return v;
}

void print_check_html(std::ostream& out, const CheckReport& r, const BoardSettings& settings) {
  std::string title = "tarvik-sim check ";
  HtmlReport page(title += r.capture);
  if (r.replay && r.summary) {
    // The module's side is the replay's trace; the board below it is the one
    // the capture shows, as the text view prints it.
    page.add_boot(*r.replay, *r.summary, settings, TraceDetail::Full);
    page.add_check(check_view(r));
  } else {
    page.add_note(headline(r));
  }
  page.write(out);
}

int run_check_command(const CheckCommand& command, std::ostream& out, std::ostream& err) {
  std::string why;
  // A board file that cannot be written is said before the check runs.
  if (command.emit_board) {
    const std::filesystem::path path(*command.emit_board);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board << ": the directory "
          << dir.string() << " does not exist; create it or name a file in an existing one\n";
      return kExitUsage;
    }
    if (std::filesystem::is_directory(path, ec)) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board
          << ": is a directory; name the board file to write\n";
      return kExitUsage;
    }
  }
  auto executor = make_executor(command.executor, why);
  if (!executor) {
    err << "tarvik-sim: error: " << why << '\n';
    return kExitUsage;
  }
  CheckOutcome outcome = run_check(command, *executor);
  for (const InputError& warning : outcome.warnings)
    err << "tarvik-sim: warning: " << warning.format() << '\n';
  if (!outcome.report) {
    err << "tarvik-sim: error: " << outcome.error.format() << '\n';
    return kExitUsage;
  }
  const CheckReport& report = *outcome.report;
  if (command.emit_board) {
    errno = 0;
    std::ofstream file(*command.emit_board, std::ios::binary | std::ios::trunc);
    const int open_errno = errno;
    file << report.emitted_board;
    file.close();
    if (!file) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board
          << ": cannot write the board file"
          << (open_errno != 0 ? std::string(": ") + std::strerror(open_errno) : std::string())
          << '\n';
      return kExitUsage;
    }
  }
  if (command.output.json) {
    print_check_json(out, report);
  } else if (command.output.html) {
    print_check_html(out, report, command.settings);
  } else {
    print_check_text(out, report, command.output.style);
    if (command.emit_board) out << "Board written to " << *command.emit_board << '\n';
  }
  return report.matches() ? kExitOk : kExitFindings;
}

}  // namespace tarvik::cli
