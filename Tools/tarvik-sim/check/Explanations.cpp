// Explaining a divergence in a sentence, and naming captured accesses.
#include "check/Explanations.h"

#include <cstdio>
#include <optional>

#include "check/ShadowBoard.h"
#include "meaning/Annotate.h"
#include "meaning/EcAccesses.h"

namespace tarvik::check {

using meaning::is_delay;
using meaning::is_ec_byte;
using meaning::is_status_read;
using meaning::kEcIbf;

using sim::Access;
using sim::Dir;
using sim::Space;

// Puts a comma before each digit that has a multiple of three digits left, itself included.
// 1234567 has 7 digits: at i = 1 six are left and at i = 4 three, giving 1,234,567. The i != 0
// test keeps 123456 from starting with a comma.
std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Counts status reads that show the input buffer full and decides by what follows them. A clear
// status or a byte sent to the EC ends the run as a successful wait; another bus access means the
// module stopped waiting. Entries from up_to_seq on are left out, and 0 takes the whole trace.
std::vector<EcGiveUp> ec_give_ups(const sim::Trace& trace, std::uint64_t up_to_seq) {
  std::vector<EcGiveUp> out;
  int command = -1;  // the open command, -1 for none
  unsigned data_left = 0;
  bool callback = false;
  std::uint64_t full = 0;
  // Closes the current run of polls. The count restarts whatever the outcome, and a run without a
  // single full status records nothing, so callers need not check first.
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
    // Tested before the bus filter below, so the marker is seen whether or not that filter would
    // let a PEI entry through.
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
    // The delay writes fall between polls, so they neither end a run nor add to it.
    if (is_delay(a)) continue;
    if (is_ec_byte(a)) {
      end_run(false);
      // A command stays open until its data bytes are in.
      if (a.address == 0x25D) {
        command = static_cast<int>(a.value & 0xFF);
        // Data bytes still owed: 0x81 takes three, so it stays open over three writes to 0x25C and
        // is closed by the third. A command without data is closed at once below, and a later
        // give-up is then not laid to it.
        data_left = command == 0xB2 ? 1 : command == 0x81 ? 3 : 0;
      } else if (data_left > 0) {
        --data_left;
      }
      if (data_left == 0) command = -1;
      continue;
    }
    // Any other bus access while the buffer was last seen full: the module has moved on without
    // sending its byte, so the open command is dropped as well.
    if (full > 0) {
      end_run(true);
      command = -1;
    }
  }
  // Polls at the very end of a whole trace count as a give-up, as nothing follows them. In a trace
  // cut at up_to_seq the module may still have been polling, so that run is not reported.
  if (up_to_seq == 0) end_run(true);
  return out;
}

std::string give_up_sentence(const EcGiveUp& g) {
  std::string what =
      g.after_command ? "after command " + sim::hex(*g.after_command, 2)
                      : (g.in_callback ? "before the EC RAM write" : "before the S3 resume notice");
  std::string text = "the EC kept its input buffer full " + what + ": " + thousands(g.polls) +
                     " status reads in a row found it full; the module gave up";
  const bool ram_write = g.after_command ? *g.after_command == 0x81 : g.in_callback;
  text += ram_write ? " and EC RAM 0x07F5 was not written" : " and the EC got no resume notice";
  return text;
}

namespace {

// The matched accesses a divergence shows before it.
constexpr std::size_t kContext = 5;

// Widths are in bits, and the ends are exclusive byte addresses. They are 64-bit because a 32-bit
// access at 0xFFFFFFFC ends at 0x100000000, which would wrap to 0 in 32 bits.
bool overlaps(std::uint32_t a, unsigned a_width, std::uint32_t b, unsigned b_width) {
  const std::uint64_t a_end = std::uint64_t{a} + a_width / 8,
                      b_end = std::uint64_t{b} + b_width / 8;
  return a < b_end && b < a_end;
}

std::string place(const Access& a) {
  return (a.space == Space::Io ? "port " + sim::hex(a.address, 4)
                               : "memory " + sim::hex(a.address, 8));
}

// "00:1f.0 reg 0xA4", as the host bridge reads a configuration address.
std::string config_address_text(std::uint32_t v) {
  // For example 0x8000F8A4 gives bus 00, device 1f, function 0 and register 0xA4. The register's
  // low two bits are masked off, and a clear bit 31 adds ", disabled".
  char text[40];
  std::snprintf(text, sizeof text, "%02x:%02x.%x reg 0x%02X%s", (v >> 16) & 0xFF, (v >> 11) & 31,
                (v >> 8) & 7, v & 0xFC, (v & 0x80000000u) ? "" : ", disabled");
  return text;
}

class Describer {
 public:
  Describer(const std::vector<capture::CaptureAccess>& kept, const Run& run,
            const std::vector<PairRace>& races, const meaning::Sources& sources)
      : kept_(kept),
        run_(run),
        races_(races),
        sources_(sources),
        meanings_(meaning::annotate_accesses(*run.board, sources)) {}

  models::Divergence describe() {
    models::Divergence d;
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
      d.module = models::ShownAccess{0, a.seq, a, meanings_[a.seq - 1]};
    }
    if (at < kept_.size()) d.captured = captured(at);
    d.explanation = explain(d);
    return d;
  }

 private:
  models::ShownAccess matched(std::size_t k) {
    const std::uint64_t seq = run_.matched_seq[k];
    return {kept_[k].line, seq, run_.board->trace()[seq - 1], meanings_[seq - 1]};
  }

  // The captured access, named by a board that has seen everything the
  // module did up to it.
  models::ShownAccess captured(std::size_t k) {
    const capture::CaptureAccess& c = kept_[k];
    ShadowBoard shadow(run_, sources_);
    shadow.feed_module_before_divergence();
    NamedAccess named = shadow.named(shadow.feed_captured(c));
    models::ShownAccess out;
    out.line = c.line;
    out.access = named.access;
    out.meaning = std::move(named.meaning);
    out.access.seq = 0;
    return out;
  }

  std::string explain(const models::Divergence& d) {
    const std::uint64_t stop = run_.diverged_seq;
    // The EC wait the module was in just before it parted from the capture
    // (or finished): its status reads since its last other bus access.
    const sim::Trace& trace = run_.board->trace();
    std::uint64_t full_before = 0;
    std::optional<bool> last_full;  // the last status read found the buffer full
    for (std::size_t k = stop != 0 ? stop - 1 : trace.size(); k-- > 0;) {
      const Access& a = trace[k];
      if (!sim::is_bus(a) || is_delay(a)) continue;
      if (!is_status_read(a)) break;
      if (!last_full) last_full = (a.value & kEcIbf) != 0;
      if (!(a.value & kEcIbf)) break;
      ++full_before;
    }
    const bool module_polls = d.module && is_status_read(d.module->access);
    const bool capture_polls = d.captured && is_status_read(d.captured->access);
    // The module stopped waiting right here: its last read found the
    // buffer still full, and its next access is no status read.
    const bool gave_up_here = last_full.value_or(false) && !module_polls;
    const std::string gave_up = "the module gave up on the EC after " + thousands(full_before) +
                                " status reads in a row found its input buffer full";
    if (gave_up_here && capture_polls) {
      return gave_up + ", but the capture shows it polling on at line " +
             std::to_string(d.captured->line) + ": the module on the real board waited longer";
    }
    const std::string prefix = gave_up_here ? gave_up + "; then " : std::string();
    if (const PairRace* race = race_at(d)) {
      std::string text = prefix + "other code's write of " + sim::hex(race->other, 8) + " (" +
                         config_address_text(race->other) + ") to 0xCF8 at line " +
                         std::to_string(race->other_line) +
                         " changed the configuration address between the module's address "
                         "write of " +
                         sim::hex(race->address, 8) + " (" + config_address_text(race->address) +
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
    if (module_polls && !capture_polls) {
      if (last_full.value_or(false)) {
        return "the module kept polling the EC status where the capture shows " +
               d.captured->meaning + ": on the real board the module stopped waiting sooner";
      }
      return "the module reads the EC status before its next EC byte, where the capture shows " +
             d.captured->meaning +
             ": the capture holds no status read there (an access the capture missed, or a "
             "different build)";
    }
    // A CMOS cell the module never uses: the module did not choose it.
    if (c.space == Space::Io && c.address == 0x72 && c.dir == Dir::Write && c.value != 0 &&
        (c.value | 0x80u) < 0xE0) {
      return prefix + "the capture shows " + d.captured->meaning +
             ", a cell outside the module's settings 0xE0-0xFF, where the module's next access "
             "is " +
             d.module->meaning +
             ": other code's access at the CMOS ports (cut it out with --from and --to), or a "
             "different build";
    }
    std::string steer;
    if (d.last_read) {
      steer = "the last value the board gave it was " + d.last_read->meaning + " at line " +
              std::to_string(d.last_read->line);
    }
    // The signature decides whether the module restores the defaults.
    if (d.last_read && d.last_read->access.reg == "CMOS[0xF8]") {
      const std::string line = std::to_string(d.last_read->line);
      // The restore writes the settings cells 0xE0-0xFF, the request's
      // 0xF1 aside; an index anywhere else is no restore.
      const auto settings_index = [](const Access& a) {
        return a.space == Space::Io && a.address == 0x72 && a.dir == Dir::Write &&
               (a.value | 0x80u) >= 0xE0 && (a.value | 0x80u) != 0xF1;
      };
      const bool restores = settings_index(m);
      const bool captured_restores = settings_index(c);
      // Restore writes matched since the signature read: the restore began.
      bool restoring = false;
      for (std::size_t k = run_.cursor; k-- > 0 && kept_[k].line > d.last_read->line;)
        restoring = restoring || (kept_[k].address == 0x73 && kept_[k].dir == Dir::Write);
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
      if (d.last_read->access.value != 0xA5 && restores && !captured_restores && restoring) {
        return prefix + "the module went on restoring the defaults with " + d.module->meaning +
               " where the capture shows " + d.captured->meaning +
               ": the capture's restore stops after line " + std::to_string(d.before.back().line);
      }
      if (d.last_read->access.value != 0xA5 && restores && !captured_restores) {
        return prefix + "the module read the signature as " +
               sim::hex(d.last_read->access.value, 2) + " at line " + line +
               " and restored the defaults, but the capture shows no restore after that read" +
               inconsistent;
      }
    }
    // Only a board booted on its own answers a read itself: a replay gives
    // the captured value.
    if (m.dir == Dir::Read && same_cycle(kept_[run_.cursor], m)) {
      return prefix + "booted on its own, the board answers " + d.module->meaning +
             " where the capture shows " + d.captured->meaning;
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
  [[nodiscard]] const PairRace* race_at(const models::Divergence& d) const {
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

  const std::vector<capture::CaptureAccess>& kept_;
  const Run& run_;
  const std::vector<PairRace>& races_;
  const meaning::Sources& sources_;
  std::vector<std::string> meanings_;
};

// A folded run of skipped accesses, by its count and a few addresses.
std::string skipped_run_text(const CaptureEntry& run) {
  std::string text = "skipped: ";
  (text += std::to_string(run.count)) += run.count == 1
                                             ? " access of other code or outside the view, at "
                                             : " accesses of other code or outside the view, at ";
  for (std::size_t i = 0; i < run.addresses.size(); ++i) {
    const auto& [space, address] = run.addresses[i];
    if (i != 0) text += i + 1 == run.addresses.size() && !run.more_addresses ? " and " : ", ";
    ((text += to_string(space)) += ' ') += sim::hex(address, space == Space::Io ? 4 : 8);
  }
  return run.more_addresses ? text += " and others" : text;
}

}  // namespace

models::Divergence describe_divergence(const std::vector<capture::CaptureAccess>& kept,
                                       const Run& run, const std::vector<PairRace>& races,
                                       const meaning::Sources& sources) {
  return Describer(kept, run, races, sources).describe();
}

std::vector<models::CapturedAccess> name_capture(const std::deque<CaptureEntry>& every,
                                                 const std::vector<capture::CaptureAccess>& kept,
                                                 const Run& run, const meaning::Sources& sources) {
  const sim::Trace& trace = run.board->trace();
  const std::vector<std::string> meanings = meaning::annotate_accesses(*run.board, sources);
  ShadowBoard shadow(run, sources);

  std::vector<models::CapturedAccess> out(every.size());
  std::vector<std::pair<std::size_t, std::size_t>> by_shadow;  // row, shadow handle
  std::size_t k = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    const capture::CaptureAccess& c = every[i].access;
    models::CapturedAccess& row = out[i];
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
      shadow.feed_module_through(seq);
      row.access = trace[seq - 1];
      row.meaning = meanings[seq - 1];
      continue;
    }
    if (module) {
      ++k;
      shadow.feed_module_before_divergence();
    }
    by_shadow.emplace_back(i, shadow.feed_captured(c));
  }
  // Named once everything is driven, each by the board that took it.
  for (const auto& [i, handle] : by_shadow) {
    NamedAccess named = shadow.named(handle);
    out[i].access = named.access;
    out[i].meaning = std::move(named.meaning);
  }
  return out;
}

}  // namespace tarvik::check
