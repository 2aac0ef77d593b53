// The HTML page's JSON document: the lanes and phases of each boot's
// timeline, its windows and EC writes, and the page around it with the
// stylesheet and script compiled in.
#include "report/HtmlReport.h"

#include <algorithm>

#include "ReportAssets.h"
#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::report {
namespace {

using sim::Access;
using sim::Dir;
using sim::Space;

// Builds the JSON document the page's inline script draws from and writes it, with style and
// script, as one HTML page. Each add_boot call appends a boot object holding its trace rows,
// phases, decode windows and EC writes. add_expectations and add_check attach to the last boot, so
// they must follow its add_boot and do nothing while there is none. data() gathers what was added
// without changing it, and write() serialises that and escapes it for its place in the page. Trace
// and capture rows are arrays without key names, so their column order and flag bits are a
// contract with their reader.
constexpr std::uint32_t kRequestIoFirst = BOARD_IO_BLOCK_ADDRESS & BOARD_IO_BLOCK_ALIGN_MASK;
// Both ends are inclusive, hence the minus one: a block of 16 ports starting at 0x200 would end at
// 0x20F.
constexpr std::uint32_t kRequestIoLast = kRequestIoFirst + BOARD_IO_BLOCK_LENGTH - 1;
constexpr std::uint32_t kRequestMemFirst = BOARD_MEMORY_WINDOW;
constexpr std::uint32_t kRequestMemLast = BOARD_MEMORY_WINDOW + 0xFFFFu;

// Gives direction and width in bits, such as "R8" or "W32"; an event moves no data and gets an
// empty string.
std::string op_text(const Access& a) {
  if (a.dir == Dir::Event) return "";
  return std::string(a.dir == Dir::Read ? "R" : "W") + std::to_string(a.width);
}

// Ports print with four hex digits and other bus addresses with eight. Accesses that are not on
// the bus have no address to show.
std::string address_text(const Access& a) {
  return sim::is_bus(a) ? sim::hex(a.address, a.space == Space::Io ? 4 : 8) : "";
}

// Each run becomes a two-element array [first, last].
Json runs_json(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  Json j = Json::array();
  for (const auto& [first, last] : runs) j.push_back({first, last});
  return j;
}

// Shows one decode register before and after the boot. Bit 0 is the enable, and a disabled window
// gets an empty run list although its value and decoded text are still given. The region is the
// 256-port page of the base: 0x00040291 gives 0x0200.
Json io_window_json(unsigned slot, const models::Summary::Window& w) {
  auto side = [](std::uint32_t reg) {
    return Json{
        {"value", sim::hex(reg, 8)},
        {"enabled", (reg & 1) != 0},
        {"decoded", meaning::decode_gen_io(reg)},
        {"runs", runs_json((reg & 1) ? meaning::decoded_io_runs(reg)
                                     : std::vector<std::pair<std::uint32_t, std::uint32_t>>{})},
        {"region", reg & 0xFF00}};
  };
  return {{"label", "I/O window " + std::to_string(slot)},
          {"before", side(w.before)},
          {"after", side(w.after)},
          {"mirror", sim::hex(w.mirror, 8)},
          {"mirror_matches", w.mirror == w.after}};
}

Json memory_window_json(const models::Summary::Window& w) {
  auto side = [](std::uint32_t reg) {
    // The upper 16 bits are the base of a 64 KiB window, and the region is the 1 MiB around it.
    // For 0xFE0B0001 the run is 0xFE0B0000 to 0xFE0BFFFF and the region starts at 0xFE000000.
    const std::uint32_t base = reg & 0xFFFF0000u;
    Json runs = Json::array();
    if (reg & 1) runs.push_back({base, base + 0xFFFFu});
    return Json{{"value", sim::hex(reg, 8)},
                {"enabled", (reg & 1) != 0},
                {"decoded", meaning::decode_gen_mem(reg)},
                {"runs", runs},
                {"region", base & 0xFFF00000u}};
  };
  return {{"label", "memory window"},
          {"before", side(w.before)},
          {"after", side(w.after)},
          {"mirror", sim::hex(w.mirror, 8)},
          {"mirror_matches", w.mirror == w.after}};
}

// Each EC byte the module wrote, grouped into commands, with the CPU's
// interrupt flag and the global SMI enable as they stood when it arrived.
Json ec_writes_json(const sim::Board& board) {
  // Both flags start from the board's configuration and are then updated in trace order, so each
  // EC byte records the state at its own moment and not the final one.
  bool interrupts = board.config().interrupts_enabled;
  bool global_smi = (board.config().smi_en & 1) != 0;
  Json commands = Json::array();
  for (const Access& a : board.trace()) {
    if (a.space == Space::Cpu && a.reg == "cli") interrupts = false;
    if (a.space == Space::Cpu && a.reg == "sti") interrupts = true;
    // Comes after the cli and sti tests, which are not filtered by direction, and before the
    // register test, so a dropped SMI_EN write leaves the tracked state alone.
    if (a.dropped || a.dir != Dir::Write) continue;
    if (a.device == "pm" && a.reg == "SMI_EN") global_smi = (a.value & 1) != 0;
    if (a.device != "ec") continue;
    const bool command = a.reg == "EC command";
    // A command byte opens a new group and data bytes join the current one: command, data, data,
    // command gives groups of three and one. Data arriving before any command opens a group too,
    // as back() needs an element.
    if (command || commands.empty()) commands.push_back({{"bytes", Json::array()}});
    commands.back()["bytes"].push_back({{"seq", a.seq},
                                        {"port", command ? "command" : "data"},
                                        {"byte", sim::hex(a.value & 0xFF, 2)},
                                        {"interrupts", interrupts},
                                        {"global_smi", global_smi}});
  }
  return commands;
}

}  // namespace

// Splits the trace at its PEI events into setup, CMOS defaults, registration and callbacks. The
// boundaries are iterators found from the later ones backwards, because each search is limited by
// the boundary that follows it.
std::vector<Phase> boot_phases(const sim::Trace& trace) {
  std::vector<Phase> phases;
  if (trace.empty()) return phases;
  auto is_event = [](const Access& a, const char* what) {
    return a.space == Space::Pei && a.reg == what;
  };
  const auto entry_end = std::find_if(trace.begin(), trace.end(), [&](const Access& a) {
    return is_event(a, "entry point returned");
  });
  // Searched only up to the entry point's return, so a NotifyPpi made later by a callback is not
  // taken for the registration. Without one, notify equals entry_end.
  const auto notify = std::find_if(trace.begin(), entry_end,
                                   [&](const Access& a) { return is_event(a, "NotifyPpi"); });
  // The registration starts where the module looks up the services table.
  auto registration = notify;
  // Walks back from NotifyPpi to the nearest sidt. A bus access stops the walk, so an sidt from
  // earlier work is not picked up and the phase then starts at NotifyPpi itself. With no NotifyPpi
  // the walk is skipped.
  for (auto it = notify; it != trace.begin() && notify != entry_end;) {
    --it;
    if (it->space == Space::Cpu && it->reg == "sidt") {
      registration = it;
      break;
    }
    if (sim::is_bus(*it)) break;
  }
  // When the module never touches the RTC before the registration, this equals registration: the
  // CMOS phase is empty and board setup reaches up to the registration.
  const auto cmos = std::find_if(trace.begin(), registration, [](const Access& a) {
    return a.device == "rtc" ||
           (a.space == Space::Io && (a.address == CMOS_INDEX_PORT || a.address == CMOS_DATA_PORT));
  });
  auto add = [&](const std::string& name, sim::Trace::const_iterator first,
                 sim::Trace::const_iterator end) {
    // Turns a half-open iterator range into inclusive sequence numbers: accesses 5, 6 and 7 give
    // first 5 and last 7. An empty range adds no phase, which also keeps first from being
    // dereferenced at the end of the trace.
    if (first < end) phases.push_back({name, first->seq, (end - 1)->seq});
  };
  add("board setup", trace.begin(), cmos);
  add("CMOS defaults", cmos, registration);
  // The plus one takes in the return event itself. A trace that stops before the entry point
  // returned has no such event, and stepping past its end would be undefined.
  add("registration", registration, entry_end == trace.end() ? entry_end : entry_end + 1);

  unsigned callback = 0;
  for (auto it = entry_end; it != trace.end(); ++it) {
    if (!is_event(*it, "permanent memory installed")) continue;
    auto end = std::find_if(it + 1, trace.end(), [&](const Access& a) {
      return is_event(a, "callback returned") || is_event(a, "permanent memory installed");
    });
    // The return event belongs to this callback. Another memory event is left out instead, since
    // it begins the next candidate.
    if (end != trace.end() && is_event(*end, "callback returned")) ++end;
    // A memory event with nothing after it in its range makes no phase. The counter advances only
    // when a phase is added, so the callback numbers have no gaps.
    if (end - it > 1) add("callback " + std::to_string(++callback), it, end);
  }
  return phases;
}

void HtmlReport::add_boot(const sim::Board& board, const models::Summary& summary,
                          const inputs::BoardSettings& settings, meaning::TraceDetail detail,
                          const meaning::Sources& sources) {
  Json boot;
  boot["header"] = boot_header_json(summary.input, settings);
  boot["summary"] = summary_json(summary);
  boot["trace"] = detail == meaning::TraceDetail::Full      ? "full"
                  : detail == meaning::TraceDetail::Summary ? "summary"
                                                            : "none";

  // Lane names are stored in enum order because the rows refer to a lane by its number.
  Json lanes = Json::array();
  for (unsigned i = 0; i < meaning::kLaneCount; ++i)
    lanes.push_back(meaning::lane_name(static_cast<meaning::Lane>(i)));
  boot["lanes"] = lanes;

  // One row per line of the text trace: [seq, last seq, polls, lane, space,
  // op, address, meaning, flags (1 dropped, 2 breach, 16 the simulated
  // board's, not the capture's)].
  Json rows = Json::array();
  // With no trace detail the rows stay an empty array, while phases, decode and EC writes are
  // still filled from the board.
  if (detail != meaning::TraceDetail::None) {
    const auto& trace = board.trace();
    // Lanes are worked out for the whole trace and looked up by sequence number, which starts at
    // 1. A counter over the lines would not do, as one line can stand for several accesses.
    const auto lanes_of = meaning::access_lanes(trace);
    for (const meaning::TraceLine& line : meaning::trace_lines(board, detail, sources)) {
      const Access& a = *line.access;
      const std::string mark = sources.mark(a);
      const int flags =
          (a.dropped ? 1 : 0) | (line.breaches.empty() ? 0 : 2) | (mark.empty() ? 0 : 16);
      rows.push_back({line.first_seq, line.last_seq, line.polls,
                      static_cast<unsigned>(lanes_of[a.seq - 1]),
                      std::string(sim::to_string(a.space)), op_text(a), address_text(a),
                      mark.empty() ? line.meaning : line.meaning + "  (" + mark + ")", flags});
    }
  }
  boot["lines"] = rows;

  Json phases = Json::array();
  for (const Phase& p : boot_phases(board.trace()))
    phases.push_back({{"name", p.name}, {"first", p.first}, {"last", p.last}});
  boot["phases"] = phases;

  std::string before;
  for (unsigned cell = 0xE0; cell < 0x100; ++cell)
    (before += (cell == 0xE0 ? "" : " ")) +=
        sim::hex(summary.input.cmos_before.bytes[cell], 2).substr(2);
  Json windows = Json::array();
  for (unsigned i = 0; i < 4; ++i) windows.push_back(io_window_json(i, summary.io_windows[i]));
  boot["decode"] = {{"io", windows},
                    {"memory", memory_window_json(summary.memory_window)},
                    {"request",
                     {{"io", {kRequestIoFirst, kRequestIoLast}},
                      {"memory", {kRequestMemFirst, kRequestMemLast}}}},
                    {"dmi_locked", summary.dmi_locked}};
  // The request bit is a bit number counted across the cells, split here into cell and bit: number
  // 21 would be cell 2, bit 5.
  boot["cmos"] = {{"signature_cell", CMOS_SIGNATURE_INDEX},
                  {"signature", CMOS_SIGNATURE},
                  {"request_cell", CMOS_PAD_SMI_REQUEST_BIT >> 3},
                  {"request_bit", CMOS_PAD_SMI_REQUEST_BIT & 7}};
  boot["ec_writes"] = ec_writes_json(board);
  boots_.push_back(std::move(boot));
}

void HtmlReport::add_expectations(const Json& checks, bool ok) {
  if (boots_.empty()) return;
  boots_.back()["expect"] = {{"ok", ok}, {"checks", checks}};
}

void HtmlReport::add_check(const CheckView& check) {
  if (boots_.empty()) return;
  // access_lanes takes a whole trace, so the captured accesses are copied into one first. The
  // result has the capture's order, which is why it is indexed by position and not by line or
  // cycle number.
  const auto lanes = [&] {
    sim::Trace trace;
    trace.reserve(check.capture.size());
    for (const auto& c : check.capture) trace.push_back(c.access);
    return meaning::access_lanes(trace);
  }();
  // The capture's waits fold as the module's do: a run of delay writes and
  // status reads with enough reads is one row, unless the divergence lies
  // in it, which keeps a row of its own.
  const auto poll_part = [&](const models::CapturedAccess& c) {
    const Access& a = c.access;
    // Skipped accesses are other code's and the divergence must stay visible, so neither may count
    // as part of a wait even when its port fits.
    if (c.skipped || (check.divergence_capture && c.index == *check.divergence_capture))
      return false;
    return a.space == Space::Io && a.width == 8 &&
           ((a.address == 0xED && a.dir == Dir::Write) ||
            (a.address == 0x25D && a.dir == Dir::Read));
  };
  const auto status_read = [](const Access& a) { return a.address == 0x25D; };
  // Rows as the module's lines: [first, last, polls, lane, space, op,
  // address, meaning, flags (4 skipped, 8 a folded run of accesses, polls
  // its count)].
  Json rows = Json::array();
  // A row from `first` to `last`, drawn as capture[i], the access it shows.
  const auto row_of = [&](std::uint64_t first, std::size_t i, std::uint64_t last,
                          std::uint64_t count, const std::string& meaning, int flags) {
    // Lane, space, operation and address come from capture[i] alone, whatever the span from first
    // to last covers.
    const Access& a = check.capture[i].access;
    return Json{first,
                last,
                count,
                static_cast<unsigned>(lanes[i]),
                std::string(sim::to_string(a.space)),
                op_text(a),
                address_text(a),
                meaning,
                flags};
  };
  // Past kMostCaptureRows rows, everything but the divergence goes into a
  // band that counts what it holds.
  struct Band {
    // first is a position in check.capture, while last is the capture's own numbering; accesses
    // counts the captured accesses held and module the entries that were not skipped.
    std::size_t first = 0;
    std::uint64_t last = 0, accesses = 0, module = 0;
  };
  std::optional<Band> band;
  // Does nothing without an open band, so it can be called before every drawn row and once more at
  // the end.
  const auto close_band = [&] {
    if (!band) return;
    std::string meaning = "not drawn one by one: ";
    ((meaning += std::to_string(band->accesses)) +=
     band->accesses == 1 ? " access, " : " accesses, ") += std::to_string(band->module);
    meaning += " of them at the module's ports and addresses; the page draws at most " +
               std::to_string(kMostCaptureRows) + " rows of a capture";
    rows.push_back(row_of(check.capture[band->first].index, band->first, band->last, band->accesses,
                          meaning, 8));
    band.reset();
  };
  for (std::size_t i = 0; i < check.capture.size();) {
    const models::CapturedAccess& c = check.capture[i];
    const bool divergence = check.divergence_capture && c.index == *check.divergence_capture;
    // The divergence is exempt from the limit. Once 20000 rows exist, the accesses before it fill
    // one band, it gets its own row, and the rest fill a second band.
    if (rows.size() >= kMostCaptureRows && !divergence) {
      if (!band) band = Band{i};
      band->last = c.folded != 0 ? c.last_index : c.index;
      // An entry that already stands for a folded run adds its whole count: a run of 300 adds 300,
      // a plain access adds 1.
      band->accesses += c.folded != 0 ? c.folded : 1;
      band->module += c.skipped ? 0 : 1;
      ++i;
      continue;
    }
    // Past the limit only the divergence gets here, so the open band must be written first to keep
    // the rows in capture order.
    close_band();
    // A wait: the delay writes and status reads, with whatever other code
    // did between them.
    std::size_t end = i, stop = i;
    // polls counts status reads, full those with bit 1 set, and parts reads and delay writes
    // together. between holds skipped accesses not yet known to lie inside the wait.
    std::uint64_t polls = 0, full = 0, parts = 0, between = 0, skipped = 0;
    for (; end < check.capture.size(); ++end) {
      const models::CapturedAccess& p = check.capture[end];
      if (poll_part(p)) {
        if (status_read(p.access)) {
          ++polls;
          if (p.access.value & 2) ++full;
        }
        ++parts;
        // Skipped accesses are credited to the wait only once another part of it follows. Those
        // trailing after the last part lie beyond stop and get rows of their own.
        skipped += between;
        between = 0;
        stop = end + 1;
      } else if (p.skipped && end != i) {
        // The first entry must itself be part of a wait, so a run never starts with a skipped
        // access.
        between += p.folded != 0 ? p.folded : 1;
      } else {
        break;
      }
    }
    // A shorter run is not folded: only entry i is drawn below, and the scan starts again at the
    // next one.
    if (polls >= meaning::kFoldPolls) {
      // The run may open with a delay write, so the row is drawn as its first status read. The
      // search ends inside the run because polls counted at least one.
      std::size_t shown = i;
      while (!poll_part(check.capture[shown]) || !status_read(check.capture[shown].access)) ++shown;
      const Access& a = check.capture[shown].access;
      const std::uint64_t delays = parts - polls;
      std::string meaning = "EC status read ";
      (((meaning += std::to_string(polls)) += "x, ") += std::to_string(delays)) +=
          delays == 1 ? " delay  " : " delays  ";
      // Ten reads of which six had the bit set give "full 6x"; ten of ten give "always full".
      if (full == polls) {
        meaning += "always full";
      } else {
        ((meaning += "full ") += std::to_string(full)) += "x";
        if (full + 1 == polls) meaning += ", then ready";
      }
      if (a.device != "ec")
        (meaning += ", no EC") += check.sources.capture ? " on the simulated board" : "";
      if (skipped != 0)
        ((meaning += "; between them ") += std::to_string(skipped)) +=
            skipped == 1 ? " skipped access of other code or outside the view"
                         : " skipped accesses of other code or outside the view";
      rows.push_back(row_of(c.index, shown, check.capture[stop - 1].index, polls, meaning, 0));
      // Continues after the last part of the wait, not at end, so trailing skipped accesses are
      // not lost.
      i = stop;
      continue;
    }
    if (c.folded != 0) {
      // 12 is skipped (4) plus folded (8), and the row spans the run's first to last number with
      // its count in the polls column.
      rows.push_back(row_of(c.index, i, c.last_index, c.folded, c.meaning, 12));
    } else {
      rows.push_back(row_of(c.index, i, c.index, 0, c.meaning, c.skipped ? 4 : 0));
    }
    ++i;
  }
  // A capture that ends past the limit leaves a band open, which would otherwise never be drawn.
  close_band();
  Json j;
  j["capture_name"] = check.capture_name;
  j["place"] = check.place;
  j["capture"] = rows;
  // An absent side is written as null, so that it cannot be mistaken for a real number. The keys
  // are present even when nothing diverged.
  j["divergence"] = {
      {"seq", check.divergence_seq ? Json(*check.divergence_seq) : Json(nullptr)},
      {"capture", check.divergence_capture ? Json(*check.divergence_capture) : Json(nullptr)},
      {"explanation", check.explanation}};
  j["headline"] = check.headline;
  j["matches"] = check.matches;
  j["inputs_heading"] = check.inputs_heading;
  j["inputs"] = check.inputs;
  j["notes"] = check.notes;
  j["board_scope"] = check.board_scope;
  if (!check.wave_svg.empty()) j["wave_svg"] = check.wave_svg;
  boots_.back()["check"] = j;
}

// The result key is always present and is null until set_result is called.
Json HtmlReport::data() const {
  Json j;
  j["title"] = title_;
  j["boots"] = boots_;
  j["notes"] = notes_;
  j["result"] = result_ ? *result_ : Json(nullptr);
  return j;
}

void HtmlReport::write(std::ostream& out) const {
  // Inside a script element only "</" can end it early; every "<" of the
  // data is in a string, where \u003C reads the same.
  const std::string text = data().dump();
  // Reserves about a sixteenth more than the text, as each "<" grows from one character to six.
  std::string safe;
  safe.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '<') {
      safe += "\\u003C";
    } else {
      safe += c;
    }
  }
  // The title is HTML text and not JSON, so it needs character references; "a<b" becomes "a&lt;b".
  // Its other copy, inside the data, takes the JSON escape above.
  std::string title;
  for (char c : title_) {
    if (c == '<') {
      title += "&lt;";
    } else if (c == '&') {
      title += "&amp;";
    } else {
      title += c;
    }
  }
  // The policy blocks every load except inline style, inline script and data: images, so style,
  // script and data all have to be in the page. The data element comes before the script, so it is
  // already parsed when the script runs.
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>" << title << "</title>\n<style>\n"
      << kReportCss << "</style>\n</head>\n<body>\n"
      << "<noscript>This report is drawn by its inline script; the data is in the "
         "element tarvik-data.</noscript>\n"
      << "<script type=\"application/json\" id=\"tarvik-data\">" << safe << "</script>\n"
      << "<script>\n"
      << kReportJs << "</script>\n</body>\n</html>\n";
}

}  // namespace tarvik::report
