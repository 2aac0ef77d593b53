// The boot summary and the access trace as text, for a terminal or a log:
// one heading a device, wrapped to the style's width.
#include "report/SummaryText.h"

#include <cstdio>

namespace tarvik::report {
namespace {

using ansi::kBold;
using ansi::kDim;
using ansi::kGreen;
using ansi::kRed;
using ansi::kYellow;

// The EC command, EC RAM change, board event and breach lists each print at most this many
// entries, then a count of the rest: 20 entries print 16 and "4 more".
constexpr std::size_t kListCap = 16;

// The raw bytes come first, then two spaces and the meaning. Command 0x81 with data 01 20 55 reads
// "0x81 01 20 55  EC RAM write [0x0120] <- 0x55". substr(2) drops the "0x" from the data bytes. A
// known command other than 0x81 and 0xB2 gets an empty meaning.
std::string ec_command_text(const sim::EcCommand& c) {
  std::string bytes = sim::hex(c.command, 2);
  // ' ' then the digits, not " " + digits: GCC 12 at -O3 sees a false
  // overlap (-Wrestrict) in that concatenation.
  for (std::uint8_t d : c.data) (bytes += ' ') += sim::hex(d, 2).substr(2);
  std::string meaning;
  if (!c.known) {
    meaning = "unknown command";
  } else if (c.command == 0x81) {
    // Abandoned: the EC dropped it for a new command byte. Unfinished: its
    // last data byte never came, and no new command took its place.
    const std::string sent = std::to_string(c.data.size()) + " of 3 data bytes";
    // The data bytes are indexed only when the command is complete, so `complete` must imply that
    // all three are present. The address comes high byte first: 0x01 and 0x20 give 0x0120.
    meaning = c.complete ? "EC RAM write [" + sim::hex(c.data[0] << 8 | c.data[1], 4) + "] <- " +
                               sim::hex(c.data[2], 2)
              : c.abandoned ? "EC RAM write, abandoned after " + sent
                            : "EC RAM write, unfinished: " + sent;
  } else if (c.command == 0xB2) {
    meaning = c.complete    ? "S3 resume notice, data " + sim::hex(c.data[0], 2)
              : c.abandoned ? "S3 resume notice, abandoned before its data byte"
                            : "S3 resume notice, unfinished: no data byte";
  }
  return bytes + "  " + meaning;
}

}  // namespace

// The singular is for exactly 1, so zero reads "0 bus accesses, 0 events".
std::string access_counts(std::uint64_t accesses, std::uint64_t events) {
  std::string text = std::to_string(accesses);
  text += accesses == 1 ? " bus access, " : " bus accesses, ";
  text += std::to_string(events);
  return text + (events == 1 ? " event" : " events");
}

// Each trace line prints its access first, then the events and breaches tied to it, then the
// power-cut marker, so the marker falls between this access and the next one.
void print_trace_text(std::ostream& out, const std::vector<meaning::TraceLine>& lines,
                      const models::Style& style) {
  // This is the width of the snprintf format below: 7 + 1 + 3 + 1 + 3 + 1 + 10 + 2 = 28. Change
  // both together, or continuation lines lose their column. The subtractions from style.columns
  // are unsigned, so it must be at least 30.
  constexpr std::size_t kPrefix = 28;  // sequence, space, direction and width, address
  out << paint(style, kDim, "    seq spc op  address     meaning") << '\n';
  for (const meaning::TraceLine& line : lines) {
    const sim::Access& a = *line.access;
    char prefix[64];
    // An entry that is neither a read nor a write has no letter, and a zero width adds no number,
    // so the op column reads "R8", "W32" or stays blank.
    const char* dir = a.dir == sim::Dir::Read ? "R" : a.dir == sim::Dir::Write ? "W" : "";
    std::string rw = std::string(dir) + (a.width ? std::to_string(a.width) : "");
    // I/O addresses take four digits and other bus addresses eight. The longer form, with its
    // "0x", is ten characters and just fills the %-10s column.
    std::string address =
        sim::is_bus(a) ? sim::hex(a.address, a.space == sim::Space::Io ? 4 : 8) : "";
    // The temporary strings behind the c_str() calls live until the end of this statement, which
    // is long enough because snprintf copies them into prefix.
    std::snprintf(prefix, sizeof prefix, "%7llu %-3s %-3s %-10s  ",
                  static_cast<unsigned long long>(line.first_seq),
                  std::string(sim::to_string(a.space)).c_str(), rw.c_str(), address.c_str());
    // The first match wins. A dropped write is dim, not yellow, and a write to an unclaimed
    // address is yellow, because red is reached only by accesses that are not writes.
    const char* colour = a.dropped                  ? kDim
                         : line.polls > 0           ? kDim
                         : a.dir == sim::Dir::Write ? kYellow
                         : a.device == "unclaimed"  ? kRed
                                                    : nullptr;
    // A note that does not fit beside its register goes whole onto the next
    // line; continuation lines are indented two past the meaning column.
    const std::size_t room = style.columns - kPrefix;
    std::vector<std::string> chunks;
    // The first double space in a meaning separates the register from its note.
    const std::size_t gap = line.meaning.find("  ");
    // The split happens only if the whole meaning is too long and the register part fits by
    // itself. At 80 columns room is 52, so a 60-character meaning with its gap at 20 becomes a
    // 20-character line and a 38-character one.
    if (line.meaning.size() > room && gap != std::string::npos && gap <= room) {
      chunks.push_back(line.meaning.substr(0, gap));
      // Both widths are room - 2 because the note never shares the register's line. The indent is
      // 0 because the output loop below adds the leading spaces itself.
      for (auto& part : wrap(line.meaning.substr(gap + 2), room - 2, room - 2, 0))
        chunks.push_back(part);
    } else {
      chunks = wrap(line.meaning, room, room - 2, 0);
    }
    // wrap() returns at least one string, so an access with an empty meaning still prints its
    // prefix. Painting comes after wrapping, which keeps the colour codes out of the measured
    // widths.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      out << (i == 0 ? std::string(prefix) : std::string(kPrefix + 2, ' '))
          << (colour != nullptr ? paint(style, colour, chunks[i]) : chunks[i]) << '\n';
    }
    for (const sim::BoardEvent* e : line.events) {
      for (const auto& part : wrap("-- " + e->detail, style.columns - 8, style.columns, 11))
        out << "        " << paint(style, kBold, part) << '\n';
    }
    for (const sim::Breach* b : line.breaches) {
      for (const auto& part :
           wrap("!! breach " + b->kind + ": " + b->detail, style.columns - 8, style.columns, 11))
        out << "        " << paint(style, kRed, part) << '\n';
    }
    if (line.cut_follows)
      out << paint(style, kBold, "        ---- power cut: every later write is ignored ----")
          << '\n';
  }
}

namespace {

void heading(std::ostream& out, const models::Style& style, const std::string& text) {
  out << paint(style, kBold, text) << '\n';
}

void wrapped(std::ostream& out, const models::Style& style, const std::string& text,
             std::size_t indent) {
  for (const auto& part : wrap(text, style.columns, style.columns, indent)) out << part << '\n';
}

// A column that nothing decodes on this board shows dashes, not the
// simulated register.
void window_lines(std::ostream& out, const models::Style& style, const std::string& label,
                  const models::Summary::Window& w, bool io,
                  const models::Summary::Decoded& decoded) {
  auto decode = [io](std::uint32_t v) {
    return io ? meaning::decode_gen_io(v) : meaning::decode_gen_mem(v);
  };
  // An I/O slot counts as free when bits 2 to 15 of its old value are zero, whatever the other
  // bits hold: 0x00000001 is free, 0x00000081 is not. The memory window is free only when the
  // whole register is zero.
  const bool was_free = io ? (w.before & 0xFFFC) == 0 : w.before == 0;
  // Ten dashes are as wide as "0x" and eight digits, so the columns after them stay in line.
  const std::string none(10, '-');
  // The decoded meaning comes from the register, or from the DMI mirror when the register is not
  // decoded. The caller prints windows only if at least one of the two is.
  std::string line = "  " + label + (decoded.device_id ? sim::hex(w.after, 8) : none) + "  " +
                     (decoded.dmi ? sim::hex(w.mirror, 8) : none) + "  " +
                     decode(decoded.device_id ? w.after : w.mirror);
  if (w.before != w.after && was_free) line += ", new";
  out << line << '\n';
  // A window that was in use before and has changed shows its old value on a second line. The 14
  // spaces are the two leading ones plus a 12-character label, so labels must keep that length.
  if (w.before != w.after && !was_free) {
    wrapped(out, style,
            std::string(14, ' ') + "was " + sim::hex(w.before, 8) + "  " + decode(w.before), 14);
  }
}

// Declared here so that print_summary_text can call them ahead of their bodies. The unnamed
// namespace further down is the same one, so these match the definitions there.
void cmos_lines(std::ostream& out, const models::Summary& s, const models::Style& style);
void ec_lines(std::ostream& out, const models::Summary& s, const models::Style& style);
void rest_lines(std::ostream& out, const models::Summary& s, const models::Style& style);

}  // namespace

void print_summary_text(std::ostream& out, const models::Summary& s, const models::Style& style) {
  out << '\n';
  heading(out, style,
          "== Board after " + inputs::printable(s.input.name) + " (" + s.input.executor +
              " executor, runs from " + std::string(sim::to_string(s.input.runs_from)) + ") ==");
  std::string board = "PCH " + sim::hex(s.device_id, 4) + " (" + s.variant + "), ";
  // Without a decoder the text built above is replaced, not extended. It then tells a device ID
  // that the module read anyway from one it never read.
  if (!s.decoded.device_id) {
    board = s.device_id_read ? "PCH device ID read as " + sim::hex(s.device_id, 4) + " (" +
                                   s.variant + ") where nothing decodes 0xE00F8002; "
                             : std::string("PCH device ID not read, nothing decodes 0xE00F8002; ");
  }
  if (s.decoded.pm) {
    board += s.s3_by_registers ? "PM registers say S3" : "normal boot";
  } else {
    board += "no ACPI base, so no PM registers";
  }
  board += s.input.variant.request ? ", request set before the boot" : "";
  board += s.dmi_locked ? ", DMI locked" : "";
  board += "; " + access_counts(s.accesses, s.events);
  // This tests whether a cut was set, not its value, so a cut after 0 is reported too.
  if (s.input.variant.cut_after) {
    board += ", power cut after " + std::to_string(*s.input.variant.cut_after) + " (" +
             std::to_string(s.dropped_writes) + " writes dropped)";
  }
  wrapped(out, style, board, 2);

  // One decoded side is enough to print the table; window_lines fills the other side with dashes.
  if (s.decoded.device_id || s.decoded.dmi) {
    heading(out, style, "LPC windows          register    DMI mirror");
    for (unsigned i = 0; i < 4; ++i) {
      window_lines(out, style, "I/O slot " + std::to_string(i) + "  ", s.io_windows[i], true,
                   s.decoded);
    }
    window_lines(out, style, "memory      ", s.memory_window, false, s.decoded);
  } else {
    out << paint(style, kBold, "LPC windows")
        << "  nothing decodes the LPC bridge at 0xE00F8000 or its DMI mirrors\n";
  }

  if (s.decoded.cmos) {
    cmos_lines(out, s, style);
  } else {
    out << paint(style, kBold, "CMOS settings 0xE0-0xFF") << "  nothing decodes 0x72/0x73\n";
  }

  if (s.decoded.ec) {
    ec_lines(out, s, style);
  } else {
    out << paint(style, kBold, "EC") << "  nothing answers at 0x25C/0x25D; the module read the "
        << "status port " << s.ec_status_reads << " times\n";
  }

  if (s.decoded.board_ctl) {
    std::string ctl =
        "Board controller  LDN " + sim::hex(s.board_ctl_device, 2) + " selected;  LDN 0x0F";
    // board_ctl_regs runs parallel to kBoardCtlRegs: entry i holds the value of register i. A
    // register 0x30 holding 0x01 prints as "30=01".
    for (unsigned i = 0; i < models::kBoardCtlRegs.size(); ++i)
      ctl += " " + sim::hex(models::kBoardCtlRegs[i], 2).substr(2) + "=" +
             sim::hex(s.board_ctl_regs[i], 2).substr(2);
    wrapped(out, style, ctl, 2);
  } else {
    out << "Board controller  nothing answered at 0x25E/0x25F\n";
  }
  rest_lines(out, s, style);
}

namespace {

void cmos_lines(std::ostream& out, const models::Summary& s, const models::Style& style) {
  // The settings count as valid when the byte at 0xF8, the first of the last row printed below,
  // holds 0xA5.
  const bool valid = s.cmos.bytes[0xF8] == 0xA5;
  heading(out, style,
          "CMOS settings 0xE0-0xFF  signature " +
              (valid ? paint(style, kGreen, "valid") : paint(style, kRed, "missing")));
  for (unsigned row = 0xE0; row < 0x100; row += 8) {
    std::string line = "  " + sim::hex(row, 2) + " ";
    for (unsigned i = 0; i < 8; ++i) (line += ' ') += sim::hex(s.cmos.bytes[row + i], 2).substr(2);
    out << line << '\n';
  }
  std::string fields = "  fields  ";
  bool marked = false;
  for (const auto& f : s.cmos_fields) {
    fields += f.name + "=" + (f.width == 1 ? std::to_string(f.value) : sim::hex(f.value, 2));
    // Both endings are three characters long, so a marked field keeps the same spacing as an
    // unmarked one.
    fields += f.value == f.default_value ? "   " : "*  ";
    marked = marked || f.value != f.default_value;
  }
  if (marked) fields += "(* not the default)";
  // The indent is the length of "  fields  ", which puts wrapped fields under the first one. The
  // "changed" line does the same with 11.
  wrapped(out, style, fields, 10);
  if (s.cmos_changes.empty()) {
    out << "  changed  nothing\n";
  } else {
    std::string changed = "  changed  ";
    for (const auto& c : s.cmos_changes)
      changed += sim::hex(c.address, 2) + " " + sim::hex(c.before, 2).substr(2) + "->" +
                 sim::hex(c.after, 2).substr(2) + "   ";
    wrapped(out, style, changed, 11);
  }
  // Request::None prints nothing, so a boot without a request has no request line.
  switch (s.request) {
    case models::Summary::Request::Pending:
      out << "  request  pending: nothing consumed it\n";
      break;
    case models::Summary::Request::Consumed:
      out << "  request  consumed by the callback\n";
      break;
    case models::Summary::Request::Erased:
      out << "  request  erased by the defaults restore before the callback could see it\n";
      break;
    case models::Summary::Request::Set:
      out << "  request  set during the boot\n";
      break;
    case models::Summary::Request::None:
      break;
  }
}

void ec_lines(std::ostream& out, const models::Summary& s, const models::Style& style) {
  heading(out, style, "EC");
  if (s.ec_commands.empty()) out << "  commands  none\n";
  for (std::size_t i = 0; i < s.ec_commands.size() && i < kListCap; ++i)
    out << (i == 0 ? "  commands  " : "            ") << ec_command_text(s.ec_commands[i]) << '\n';
  if (s.ec_commands.size() > kListCap)
    out << "            ... " << s.ec_commands.size() - kListCap << " more\n";
  std::string ram = "  RAM changed  ";
  if (s.ec_ram_changes.empty()) ram += "nothing";
  // Each change reads like "[0x0120] 0x00 -> 0x55". Entries are joined into one string and wrapped
  // together, with the indent matching the 15 characters of the label.
  for (std::size_t i = 0; i < s.ec_ram_changes.size() && i < kListCap; ++i) {
    const auto& c = s.ec_ram_changes[i];
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap
    // (-Wrestrict) in the one concatenation once this function is inlined.
    (((((ram += '[') += sim::hex(c.address, 4)) += "] ") += sim::hex(c.before, 2)) += " -> ") +=
        sim::hex(c.after, 2);
    ram += "   ";
  }
  if (s.ec_ram_changes.size() > kListCap)
    ram += "... " + std::to_string(s.ec_ram_changes.size() - kListCap) + " more";
  wrapped(out, style, ram, 15);
  out << "  status reads  " << s.ec_status_reads << ";  ";
  // With no RAM write there is nothing to judge, so the IF and SMI verdict is left out.
  if (s.ec_ram_write_bytes == 0) {
    out << "no RAM write\n";
  } else {
    out << "RAM write bytes with IF and SMI off: "
        << (s.ec_ram_guarded ? "all" : paint(style, kRed, "NOT all")) << '\n';
  }
}

void rest_lines(std::ostream& out, const models::Summary& s, const models::Style& style) {
  heading(out, style, "GPIO SMI registers");
  if (s.gpio_smi.empty()) out << "  none touched\n";
  for (const auto& g : s.gpio_smi) {
    // The low 16 bits are the register's offset and bits 16 to 23 the community. For 0xFDAC01A0
    // the offset is 0x1A0, an enable register, and the community 0xAC; any lower offset is
    // labelled status.
    const unsigned offset = g.address & 0xFFFF;
    const bool enable = offset >= 0x1A0;
    out << "  " << sim::hex(g.address, 8) << "  community " << sim::hex((g.address >> 16) & 0xFF, 2)
        << (enable ? " enable " : " status ") << sim::hex(g.before, 8) << " -> "
        << sim::hex(g.after, 8) << '\n';
  }

  if (s.decoded.pm) {
    // Bit 0 of SMI_EN is the global SMI enable: 0x31 reads "on", 0x30 "off". Any changed bit, not
    // just this one, brings up the red CHANGED.
    out << paint(style, kBold, "SMI_EN") << "  " << sim::hex(s.smi_en_before, 8) << " -> "
        << sim::hex(s.smi_en_after, 8) << "  global SMI " << ((s.smi_en_after & 1) ? "on" : "off")
        << (s.smi_en_before == s.smi_en_after ? ", as before" : paint(style, kRed, ", CHANGED"))
        << '\n';
  } else {
    out << paint(style, kBold, "SMI_EN") << "  none: no ACPI base\n";
  }
  out << paint(style, kBold, "Interrupt flag") << "  " << (s.interrupts_before ? "on" : "off")
      << " -> " << (s.interrupts_after ? "on" : "off")
      << (s.interrupts_before == s.interrupts_after ? ", as before"
                                                    : paint(style, kRed, ", CHANGED"))
      << '\n';

  std::string statuses = "Statuses  entry " + (s.entry_status ? inputs::status_name(*s.entry_status)
                                                              : std::string("not run"));
  // Callbacks are numbered from 1, in the order of the stored statuses.
  for (std::size_t i = 0; i < s.callback_statuses.size(); ++i)
    statuses +=
        ";  callback " + std::to_string(i + 1) + " " + inputs::status_name(s.callback_statuses[i]);
  if (s.callback_statuses.empty()) statuses += ";  no callback ran";
  for (const auto& svc : s.services)
    statuses += ";  " + svc.name + " " + inputs::status_name(svc.status);
  wrapped(out, style, statuses, 10);

  // Board events get no section when there are none, while breaches below always get a line, so
  // that "none" is stated outright.
  if (!s.board_events.empty()) {
    heading(out, style, "Board events  " + std::to_string(s.board_events.size()));
    for (std::size_t i = 0; i < s.board_events.size() && i < kListCap; ++i) {
      const auto& e = s.board_events[i];
      wrapped(out, style, "  #" + std::to_string(e.seq) + " " + e.kind + ": " + e.detail, 6);
    }
    if (s.board_events.size() > kListCap)
      out << "  ... " << s.board_events.size() - kListCap << " more\n";
  }
  if (s.breaches.empty()) {
    out << paint(style, kBold, "Breaches") << "  " << paint(style, kGreen, "none") << '\n';
  } else {
    heading(out, style, "Breaches  " + std::to_string(s.breaches.size()));
    for (std::size_t i = 0; i < s.breaches.size() && i < kListCap; ++i) {
      const auto& b = s.breaches[i];
      // Wrapped first and painted after, so that each output line carries its own colour and
      // reset.
      for (const auto& part : wrap("  #" + std::to_string(b.seq) + " " + b.kind + ": " + b.detail,
                                   style.columns, style.columns, 6))
        out << paint(style, kRed, part) << '\n';
    }
    if (s.breaches.size() > kListCap) out << "  ... " << s.breaches.size() - kListCap << " more\n";
  }
  // Executor faults come last and are not capped by kListCap.
  for (const auto& f : s.faults) wrapped(out, style, paint(style, kRed, "Executor fault: " + f), 2);
}

}  // namespace

}  // namespace tarvik::report
