#include "report/Summary.h"

#include <algorithm>

#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::cli {
namespace {

constexpr std::uint32_t kLpcIoMirror = 0xFDEF2730u;
constexpr std::uint32_t kLpcMemMirror = 0xFDEF2740u;
constexpr std::uint32_t kGpioFirst = 0xFDAC0000u;
constexpr std::uint32_t kGpioEnd = 0xFDB00000u;
constexpr std::size_t kListCap = 16;

const char* kBold = "\033[1m";
const char* kRed = "\033[31m";
const char* kGreen = "\033[32m";
const char* kYellow = "\033[33m";
const char* kDim = "\033[2m";
const char* kReset = "\033[0m";

std::string paint(const Style& style, const char* code, const std::string& text) {
  return style.colour ? code + text + kReset : text;
}

std::string field_name(unsigned byte, unsigned shift, unsigned width) {
  if (byte == 0xF8 && width == 8) return "signature";
  if (byte == 0xF1 && shift == 0 && width == 1) return "request";
  std::string name = hex(byte, 2);
  if (width == 8) return name;
  name += "." + std::to_string(shift);
  if (width > 1) name += "-" + std::to_string(shift + width - 1);
  return name;
}

std::string ec_command_text(const sim::EcCommand& c) {
  std::string bytes = hex(c.command, 2);
  // ' ' then the digits, not " " + digits: GCC 12 at -O3 sees a false
  // overlap (-Wrestrict) in that concatenation.
  for (std::uint8_t d : c.data) (bytes += ' ') += hex(d, 2).substr(2);
  std::string meaning;
  if (!c.known) {
    meaning = "unknown command";
  } else if (c.command == 0x81) {
    meaning =
        c.complete
            ? "EC RAM write [" + hex(c.data[0] << 8 | c.data[1], 4) + "] <- " + hex(c.data[2], 2)
            : "EC RAM write, abandoned after " + std::to_string(c.data.size()) + " of 3 data bytes";
  } else if (c.command == 0xB2) {
    meaning = c.complete ? "S3 resume notice, data " + hex(c.data[0], 2)
                         : "S3 resume notice, abandoned before its data byte";
  }
  return bytes + "  " + meaning;
}

// Zero is the one value that passes, so a warning code makes clean() false as surely as an error
// does.
bool is_success(std::uint32_t status) { return status == 0; }

// The request bit cleared inside a memory-installed callback was consumed;
// cleared before any callback ran, only the defaults restore wrote it.
Summary::Request request_fate(const sim::Trace& trace, const sim::CmosContents& before,
                              const sim::CmosContents& after) {
  // The bit number splits into a cell and a mask: bit 19, for example, would lie in cell 2 (19 >>
  // 3) under mask 0x08 (1 << 3).
  constexpr unsigned kCell = CMOS_PAD_SMI_REQUEST_BIT >> 3;
  constexpr unsigned kBit = 1u << (CMOS_PAD_SMI_REQUEST_BIT & 7);
  const bool was = (before.bytes[kCell] & kBit) != 0;
  const bool is = (after.bytes[kCell] & kBit) != 0;
  // The two end states settle every case but 1 to 0, so the trace is searched for that one alone.
  // A bit that was raised and cleared again within the boot still counts as None.
  if (!was) return is ? Summary::Request::Set : Summary::Request::None;
  if (is) return Summary::Request::Pending;
  // This must match the register name in the trace letter for letter, or no write is found and the
  // answer falls through to Erased.
  const std::string reg = "CMOS[" + hex(kCell, 2) + "]";
  bool in_callback = false;
  bool held = true;
  for (const auto& a : trace) {
    if (a.space == sim::Space::Pei && a.reg == "permanent memory installed") in_callback = true;
    if (a.space == sim::Space::Pei && a.reg == "callback returned") in_callback = false;
    // Dropped writes never changed the cell, so they can't be what cleared the bit.
    if (a.dropped || a.dir != sim::Dir::Write || a.device != "rtc" || a.reg != reg) continue;
    const bool now = (a.value & kBit) != 0;
    // The first write that leaves the bit clear decides, by whether it lies between the two PEI
    // events that open and close a callback.
    if (held && !now) return in_callback ? Summary::Request::Consumed : Summary::Request::Erased;
    held = now;
  }
  return Summary::Request::Erased;
}

}  // namespace

bool Summary::clean() const {
  // An entry point that never ran has no status and counts as a failure, while an empty callback
  // list passes, because all_of is true for an empty range.
  if (!breaches.empty() || !faults.empty() || !entry_status || !is_success(*entry_status))
    return false;
  return std::all_of(callback_statuses.begin(), callback_statuses.end(), is_success);
}

Summary summarize(const sim::Board& board, const sim::BootResult& result, const BootInput& input) {
  const sim::BoardConfig& config = board.config();
  Summary s;
  s.input = input;
  s.device_id = config.lpc_device_id;
  s.variant = std::string(pch_variant_name(config.lpc_device_id));
  // Worked out from the configured values, so nothing the boot writes can alter it. The mask
  // 0x1C00 keeps bits 10 to 12 of PM1_CNT, which must hold 5: 0x1401 passes, 0x1C01 does not.
  s.s3_by_registers = (config.lpc_reg_a4 & 2) == 0 && (config.pm1_sts & 0x0800) == 0 &&
                      (config.pm1_sts & 0x8000) != 0 && (config.pm1_cnt & 0x1C00) == 0x1400;
  s.dmi_locked = config.dmi_locked;
  s.decoded.device_id = config.ecam_present;
  s.decoded.pm = board.acpi_base() != 0;
  s.decoded.dmi = config.pcr_present;
  s.decoded.cmos = config.cmos_upper_bank_present;
  s.decoded.ec = config.ec.present;
  // Starts false, against the struct's default, because only an access answered by the controller
  // proves that it is there.
  s.decoded.board_ctl = false;
  s.device_id_read = config.ecam_present;
  std::uint64_t status_polls = 0;
  for (const auto& a : board.trace()) {
    if (a.space != sim::Space::Io && a.space != sim::Space::Mem) continue;
    s.decoded.board_ctl = s.decoded.board_ctl || a.device == "board-ctl";
    // Without a decoded bridge, the value that the module got from the bus replaces the configured
    // ID. The last such read wins, and with none device_id_read stays false.
    if (!s.decoded.device_id && a.space == sim::Space::Mem && a.dir == sim::Dir::Read &&
        a.address == 0xE00F8002u) {
      s.device_id = static_cast<std::uint16_t>(a.value);
      s.variant = std::string(pch_variant_name(s.device_id));
      s.device_id_read = true;
    }
    if (a.space == sim::Space::Io && a.dir == sim::Dir::Read && a.address == 0x25D && a.width == 8)
      ++status_polls;
  }
  for (const auto& a : board.trace()) {
    // A dropped write is counted here and again below, so accesses + events still equals the
    // length of the trace.
    s.dropped_writes += a.dropped ? 1 : 0;
    (sim::is_bus(a) ? s.accesses : s.events) += 1;
  }

  for (unsigned i = 0; i < 4; ++i) {
    // Slot 2, for example, pairs the register at 0x8C with the mirror at 0xFDEF2738.
    s.io_windows[i] = {config.lpc_gen_io[i], board.pci_config32(0, 0x84 + 4 * i),
                       board.pcr32(kLpcIoMirror + 4 * i)};
  }
  s.memory_window = {config.lpc_gen_mem, board.pci_config32(0, 0x98), board.pcr32(kLpcMemMirror)};

  s.cmos = board.cmos();
  for (unsigned cell = 0xE0; cell < 0x100; ++cell) {
    if (input.cmos_before.bytes[cell] != s.cmos.bytes[cell])
      s.cmos_changes.push_back({cell, input.cmos_before.bytes[cell], s.cmos.bytes[cell]});
  }
  // The table has no length, and only its CMOS_DEFAULT_END entry stops the walk.
  for (const CMOS_DEFAULT_ENTRY* e = mCmosDefaults; e->BitOffset != CMOS_DEFAULT_END; ++e) {
    const unsigned bit = CMOS_SETTINGS_BASE_BIT + e->BitOffset;
    const unsigned byte = bit >> 3, shift = bit & 7, width = e->Width;
    // Each field must lie within one byte, as no second byte is read. A byte of 0x6C with shift 2
    // and width 3 gives 0x1B & 7 = 3.
    const unsigned value = (s.cmos.bytes[byte] >> shift) & ((1u << width) - 1);
    s.cmos_fields.push_back({field_name(byte, shift, width), byte, shift, width, value, e->Value});
  }

  s.request = request_fate(board.trace(), input.cmos_before, s.cmos);

  const sim::EcState& ec = board.ec();
  s.ec_commands = ec.commands;
  for (std::uint32_t address = 0; address < ec.ram.size(); ++address) {
    // The comparison is with the fill value, so a cell that was written with that same value is
    // not listed.
    if (ec.ram[address] != config.ec.ram_fill)
      s.ec_ram_changes.push_back({address, config.ec.ram_fill, ec.ram[address]});
  }
  // With no EC to keep a count, the polls found in the trace stand in for it.
  s.ec_status_reads = s.decoded.ec ? ec.status_reads : status_polls;
  s.ec_ram_write_bytes = ec.ram_write_bytes.size();
  // One unguarded byte makes this false for good. With no bytes it stays true, so readers must
  // look at ec_ram_write_bytes first.
  for (const auto& b : ec.ram_write_bytes) s.ec_ram_guarded &= !b.interrupts_on && !b.global_smi_on;

  s.board_ctl_device = board.board_ctl_selected_device();
  for (unsigned i = 0; i < kBoardCtlRegs.size(); ++i)
    s.board_ctl_regs[i] = board.board_ctl_reg(0x0F, kBoardCtlRegs[i]);

  for (const auto& a : board.trace()) {
    if (a.space != sim::Space::Mem || a.address < kGpioFirst || a.address >= kGpioEnd) continue;
    if (a.reg.find("SMI") == std::string::npos) continue;
    // Each register is listed once, at its first access, and a read counts as a touch just as a
    // write does.
    const bool seen = std::any_of(s.gpio_smi.begin(), s.gpio_smi.end(),
                                  [&](const Summary::Change& c) { return c.address == a.address; });
    if (seen) continue;
    const auto init = config.pcr_init.find(a.address);
    // A register without a configured start value is taken to have started at 0.
    s.gpio_smi.push_back(
        {a.address, init == config.pcr_init.end() ? 0u : init->second, board.pcr32(a.address)});
  }

  s.smi_en_before = config.smi_en;
  s.smi_en_after = board.smi_en();
  s.interrupts_before = config.interrupts_enabled;
  s.interrupts_after = board.interrupt_flag();

  s.entry_status = result.entry_status;
  s.callback_statuses = result.callback_statuses;
  for (const auto& a : board.trace()) {
    if (a.space == sim::Space::Pei && (a.reg == "NotifyPpi" || a.reg == "GetBootMode"))
      s.services.push_back({a.seq, a.reg, a.value});
  }
  s.breaches = board.breaches();
  s.board_events = board.events();
  s.faults = result.faults;
  return s;
}

std::string access_counts(std::uint64_t accesses, std::uint64_t events) {
  std::string text = std::to_string(accesses);
  text += accesses == 1 ? " bus access, " : " bus accesses, ";
  text += std::to_string(events);
  return text + (events == 1 ? " event" : " events");
}

const char* request_name(Summary::Request request) {
  switch (request) {
    case Summary::Request::Pending:
      return "pending";
    case Summary::Request::Consumed:
      return "consumed";
    case Summary::Request::Erased:
      return "erased";
    case Summary::Request::Set:
      return "set";
    // None leaves the switch for the return below, and so would an enumerator that has no case of
    // its own.
    case Summary::Request::None:
      break;
  }
  return "none";
}

// ---- text -------------------------------------------------------------------

std::vector<std::string> wrap(const std::string& text, std::size_t first_width, std::size_t columns,
                              std::size_t indent) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t room = first_width;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find(' ', pos);
    if (next == std::string::npos) next = text.size();
    std::size_t word_end = next;
    // Keep runs of spaces (column gaps) with the word before them.
    while (next < text.size() && text[next] == ' ') ++next;
    const std::string word = text.substr(pos, word_end - pos);
    const std::string gap = text.substr(word_end, next - word_end);
    if (!current.empty() && current.size() + word.size() > room) {
      while (!current.empty() && current.back() == ' ') current.pop_back();
      lines.push_back(current);
      current.clear();
      room = columns - indent;
    }
    current += word + gap;
    pos = next;
  }
  while (!current.empty() && current.back() == ' ') current.pop_back();
  lines.push_back(current);
  for (std::size_t i = 1; i < lines.size(); ++i) lines[i] = std::string(indent, ' ') + lines[i];
  return lines;
}

void print_trace_text(std::ostream& out, const std::vector<TraceLine>& lines, const Style& style) {
  constexpr std::size_t kPrefix = 28;  // sequence, space, direction and width, address
  out << paint(style, kDim, "    seq spc op  address     meaning") << '\n';
  for (const TraceLine& line : lines) {
    const sim::Access& a = *line.access;
    char prefix[64];
    const char* dir = a.dir == sim::Dir::Read ? "R" : a.dir == sim::Dir::Write ? "W" : "";
    std::string rw = std::string(dir) + (a.width ? std::to_string(a.width) : "");
    std::string address = sim::is_bus(a) ? hex(a.address, a.space == sim::Space::Io ? 4 : 8) : "";
    std::snprintf(prefix, sizeof prefix, "%7llu %-3s %-3s %-10s  ",
                  static_cast<unsigned long long>(line.first_seq),
                  std::string(sim::to_string(a.space)).c_str(), rw.c_str(), address.c_str());
    const char* colour = a.dropped                  ? kDim
                         : line.polls > 0           ? kDim
                         : a.dir == sim::Dir::Write ? kYellow
                         : a.device == "unclaimed"  ? kRed
                                                    : nullptr;
    // A note that does not fit beside its register goes whole onto the next
    // line; continuation lines are indented two past the meaning column.
    const std::size_t room = style.columns - kPrefix;
    std::vector<std::string> chunks;
    const std::size_t gap = line.meaning.find("  ");
    if (line.meaning.size() > room && gap != std::string::npos && gap <= room) {
      chunks.push_back(line.meaning.substr(0, gap));
      for (auto& part : wrap(line.meaning.substr(gap + 2), room - 2, room - 2, 0))
        chunks.push_back(part);
    } else {
      chunks = wrap(line.meaning, room, room - 2, 0);
    }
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

void heading(std::ostream& out, const Style& style, const std::string& text) {
  out << paint(style, kBold, text) << '\n';
}

void wrapped(std::ostream& out, const Style& style, const std::string& text, std::size_t indent) {
  for (const auto& part : wrap(text, style.columns, style.columns, indent)) out << part << '\n';
}

// A column that nothing decodes on this board shows dashes, not the
// simulated register.
void window_lines(std::ostream& out, const Style& style, const std::string& label,
                  const Summary::Window& w, bool io, const Summary::Decoded& decoded) {
  auto decode = [io](std::uint32_t v) { return io ? decode_gen_io(v) : decode_gen_mem(v); };
  const bool was_free = io ? (w.before & 0xFFFC) == 0 : w.before == 0;
  const std::string none(10, '-');
  std::string line = "  " + label + (decoded.device_id ? hex(w.after, 8) : none) + "  " +
                     (decoded.dmi ? hex(w.mirror, 8) : none) + "  " +
                     decode(decoded.device_id ? w.after : w.mirror);
  if (w.before != w.after && was_free) line += ", new";
  out << line << '\n';
  if (w.before != w.after && !was_free) {
    wrapped(out, style, std::string(14, ' ') + "was " + hex(w.before, 8) + "  " + decode(w.before),
            14);
  }
}

void cmos_lines(std::ostream& out, const Summary& s, const Style& style);
void ec_lines(std::ostream& out, const Summary& s, const Style& style);
void rest_lines(std::ostream& out, const Summary& s, const Style& style);

}  // namespace

void print_summary_text(std::ostream& out, const Summary& s, const Style& style) {
  out << '\n';
  heading(out, style,
          "== Board after " + printable(s.input.name) + " (" + s.input.executor +
              " executor, runs from " + std::string(sim::to_string(s.input.runs_from)) + ") ==");
  std::string board = "PCH " + hex(s.device_id, 4) + " (" + s.variant + "), ";
  if (!s.decoded.device_id) {
    board = s.device_id_read ? "PCH device ID read as " + hex(s.device_id, 4) + " (" + s.variant +
                                   ") where nothing decodes 0xE00F8002; "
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
  if (s.input.variant.cut_after) {
    board += ", power cut after " + std::to_string(*s.input.variant.cut_after) + " (" +
             std::to_string(s.dropped_writes) + " writes dropped)";
  }
  wrapped(out, style, board, 2);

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
        "Board controller  LDN " + hex(s.board_ctl_device, 2) + " selected;  LDN 0x0F";
    for (unsigned i = 0; i < kBoardCtlRegs.size(); ++i)
      ctl += " " + hex(kBoardCtlRegs[i], 2).substr(2) + "=" + hex(s.board_ctl_regs[i], 2).substr(2);
    wrapped(out, style, ctl, 2);
  } else {
    out << "Board controller  nothing answered at 0x25E/0x25F\n";
  }
  rest_lines(out, s, style);
}

namespace {

void cmos_lines(std::ostream& out, const Summary& s, const Style& style) {
  const bool valid = s.cmos.bytes[0xF8] == 0xA5;
  heading(out, style,
          "CMOS settings 0xE0-0xFF  signature " +
              (valid ? paint(style, kGreen, "valid") : paint(style, kRed, "missing")));
  for (unsigned row = 0xE0; row < 0x100; row += 8) {
    std::string line = "  " + hex(row, 2) + " ";
    for (unsigned i = 0; i < 8; ++i) (line += ' ') += hex(s.cmos.bytes[row + i], 2).substr(2);
    out << line << '\n';
  }
  std::string fields = "  fields  ";
  bool marked = false;
  for (const auto& f : s.cmos_fields) {
    fields += f.name + "=" + (f.width == 1 ? std::to_string(f.value) : hex(f.value, 2));
    fields += f.value == f.default_value ? "   " : "*  ";
    marked = marked || f.value != f.default_value;
  }
  if (marked) fields += "(* not the default)";
  wrapped(out, style, fields, 10);
  if (s.cmos_changes.empty()) {
    out << "  changed  nothing\n";
  } else {
    std::string changed = "  changed  ";
    for (const auto& c : s.cmos_changes)
      changed += hex(c.address, 2) + " " + hex(c.before, 2).substr(2) + "->" +
                 hex(c.after, 2).substr(2) + "   ";
    wrapped(out, style, changed, 11);
  }
  switch (s.request) {
    case Summary::Request::Pending:
      out << "  request  pending: nothing consumed it\n";
      break;
    case Summary::Request::Consumed:
      out << "  request  consumed by the callback\n";
      break;
    case Summary::Request::Erased:
      out << "  request  erased by the defaults restore before the callback could see it\n";
      break;
    case Summary::Request::Set:
      out << "  request  set during the boot\n";
      break;
    case Summary::Request::None:
      break;
  }
}

void ec_lines(std::ostream& out, const Summary& s, const Style& style) {
  heading(out, style, "EC");
  if (s.ec_commands.empty()) out << "  commands  none\n";
  for (std::size_t i = 0; i < s.ec_commands.size() && i < kListCap; ++i)
    out << (i == 0 ? "  commands  " : "            ") << ec_command_text(s.ec_commands[i]) << '\n';
  if (s.ec_commands.size() > kListCap)
    out << "            ... " << s.ec_commands.size() - kListCap << " more\n";
  std::string ram = "  RAM changed  ";
  if (s.ec_ram_changes.empty()) ram += "nothing";
  for (std::size_t i = 0; i < s.ec_ram_changes.size() && i < kListCap; ++i) {
    const auto& c = s.ec_ram_changes[i];
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap
    // (-Wrestrict) in the one concatenation once this function is inlined.
    (((((ram += '[') += hex(c.address, 4)) += "] ") += hex(c.before, 2)) += " -> ") +=
        hex(c.after, 2);
    ram += "   ";
  }
  if (s.ec_ram_changes.size() > kListCap)
    ram += "... " + std::to_string(s.ec_ram_changes.size() - kListCap) + " more";
  wrapped(out, style, ram, 15);
  out << "  status reads  " << s.ec_status_reads << ";  ";
  if (s.ec_ram_write_bytes == 0) {
    out << "no RAM write\n";
  } else {
    out << "RAM write bytes with IF and SMI off: "
        << (s.ec_ram_guarded ? "all" : paint(style, kRed, "NOT all")) << '\n';
  }
}

void rest_lines(std::ostream& out, const Summary& s, const Style& style) {
  heading(out, style, "GPIO SMI registers");
  if (s.gpio_smi.empty()) out << "  none touched\n";
  for (const auto& g : s.gpio_smi) {
    const unsigned offset = g.address & 0xFFFF;
    const bool enable = offset >= 0x1A0;
    out << "  " << hex(g.address, 8) << "  community " << hex((g.address >> 16) & 0xFF, 2)
        << (enable ? " enable " : " status ") << hex(g.before, 8) << " -> " << hex(g.after, 8)
        << '\n';
  }

  if (s.decoded.pm) {
    out << paint(style, kBold, "SMI_EN") << "  " << hex(s.smi_en_before, 8) << " -> "
        << hex(s.smi_en_after, 8) << "  global SMI " << ((s.smi_en_after & 1) ? "on" : "off")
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

  std::string statuses =
      "Statuses  entry " + (s.entry_status ? status_name(*s.entry_status) : std::string("not run"));
  for (std::size_t i = 0; i < s.callback_statuses.size(); ++i)
    statuses += ";  callback " + std::to_string(i + 1) + " " + status_name(s.callback_statuses[i]);
  if (s.callback_statuses.empty()) statuses += ";  no callback ran";
  for (const auto& svc : s.services) statuses += ";  " + svc.name + " " + status_name(svc.status);
  wrapped(out, style, statuses, 10);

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
      for (const auto& part : wrap("  #" + std::to_string(b.seq) + " " + b.kind + ": " + b.detail,
                                   style.columns, style.columns, 6))
        out << paint(style, kRed, part) << '\n';
    }
    if (s.breaches.size() > kListCap) out << "  ... " << s.breaches.size() - kListCap << " more\n";
  }
  for (const auto& f : s.faults) wrapped(out, style, paint(style, kRed, "Executor fault: " + f), 2);
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

Json boot_header_json(const BootInput& input, const BoardSettings& board) {
  Json j;
  j["type"] = "boot";
  j["boot"] = input.index;
  j["name"] = input.name;
  j["executor"] = input.executor;
  j["board"] = board.profile;
  j["runs_from"] = std::string(sim::to_string(input.runs_from));
  j["s3"] = input.variant.s3;
  j["request"] = input.variant.request;
  j["cut_after"] = input.variant.cut_after ? Json(*input.variant.cut_after) : Json(nullptr);
  std::string cmos;
  for (unsigned cell = 0xE0; cell < 0x100; ++cell)
    (cmos += (cell == 0xE0 ? "" : " ")) += hex(input.cmos_before.bytes[cell], 2).substr(2);
  j["cmos_before"] = cmos;
  return j;
}

Json access_json(const sim::Access& a, const std::string& meaning) {
  Json j;
  j["type"] = "access";
  j["seq"] = a.seq;
  j["space"] = std::string(sim::to_string(a.space));
  j["dir"] = a.dir == sim::Dir::Read ? "read" : a.dir == sim::Dir::Write ? "write" : "event";
  j["width"] = a.width;
  j["address"] =
      sim::is_bus(a) ? Json(hex(a.address, a.space == sim::Space::Io ? 4 : 8)) : Json(nullptr);
  j["value"] = hex(a.value, a.width == 0 ? 8 : a.width / 4);
  j["device"] = a.device;
  j["reg"] = a.reg;
  j["dropped"] = a.dropped;
  j["meaning"] = meaning;
  return j;
}

Json summary_json(const Summary& s) {
  auto change = [](const Summary::Change& c, const char* key, int digits, int value_digits) {
    Json j;
    j[key] = hex(c.address, digits);
    j["before"] = hex(c.before, value_digits);
    j["after"] = hex(c.after, value_digits);
    return j;
  };
  Json j;
  j["type"] = "summary";
  j["boot"] = s.input.index;
  j["board"] = {{"pch_device_id", hex(s.device_id, 4)},
                {"pch", s.variant},
                {"s3_by_registers", s.s3_by_registers},
                {"dmi_locked", s.dmi_locked}};
  j["decoded"] = {{"lpc_bridge", s.decoded.device_id},
                  {"pm", s.decoded.pm},
                  {"dmi", s.decoded.dmi},
                  {"cmos", s.decoded.cmos},
                  {"ec", s.decoded.ec},
                  {"board_controller", s.decoded.board_ctl}};
  j["accesses"] = s.accesses;
  j["events"] = s.events;
  j["dropped_writes"] = s.dropped_writes;

  Json windows = Json::array();
  for (unsigned i = 0; i < 4; ++i) {
    const auto& w = s.io_windows[i];
    windows.push_back({{"slot", i},
                       {"before", hex(w.before, 8)},
                       {"value", hex(w.after, 8)},
                       {"dmi_mirror", hex(w.mirror, 8)},
                       {"decoded", decode_gen_io(w.after)}});
  }
  j["lpc"] = {{"io_windows", windows},
              {"memory_window",
               {{"before", hex(s.memory_window.before, 8)},
                {"value", hex(s.memory_window.after, 8)},
                {"dmi_mirror", hex(s.memory_window.mirror, 8)},
                {"decoded", decode_gen_mem(s.memory_window.after)}}}};

  std::string bytes;
  for (unsigned cell = 0xE0; cell < 0x100; ++cell)
    (bytes += (cell == 0xE0 ? "" : " ")) += hex(s.cmos.bytes[cell], 2).substr(2);
  Json fields = Json::array();
  for (const auto& f : s.cmos_fields) {
    fields.push_back({{"name", f.name},
                      {"byte", hex(f.byte, 2)},
                      {"shift", f.shift},
                      {"width", f.width},
                      {"value", f.value},
                      {"default", f.default_value}});
  }
  Json cmos_changed = Json::array();
  for (const auto& c : s.cmos_changes) cmos_changed.push_back(change(c, "cell", 2, 2));
  j["cmos"] = {{"signature_valid", s.cmos.bytes[0xF8] == 0xA5},
               {"request", request_name(s.request)},
               {"bytes", bytes},
               {"fields", fields},
               {"changed", cmos_changed}};

  Json commands = Json::array();
  for (const auto& c : s.ec_commands) {
    Json data = Json::array();
    for (std::uint8_t d : c.data) data.push_back(hex(d, 2));
    commands.push_back({{"command", hex(c.command, 2)},
                        {"data", data},
                        {"complete", c.complete},
                        {"abandoned", c.abandoned},
                        {"known", c.known}});
  }
  Json ram = Json::array();
  for (const auto& c : s.ec_ram_changes) ram.push_back(change(c, "address", 4, 2));
  j["ec"] = {
      {"commands", commands},
      {"ram_changed", ram},
      {"status_reads", s.ec_status_reads},
      {"ram_write_guarded", s.ec_ram_write_bytes == 0 ? Json(nullptr) : Json(s.ec_ram_guarded)}};

  Json ldn;
  for (unsigned i = 0; i < kBoardCtlRegs.size(); ++i)
    ldn[hex(kBoardCtlRegs[i], 2)] = hex(s.board_ctl_regs[i], 2);
  j["board_controller"] = {{"selected_device", hex(s.board_ctl_device, 2)}, {"ldn_0x0F", ldn}};

  Json gpio = Json::array();
  for (const auto& g : s.gpio_smi) gpio.push_back(change(g, "address", 8, 8));
  j["gpio_smi"] = gpio;
  j["smi_en"] = {{"before", hex(s.smi_en_before, 8)}, {"after", hex(s.smi_en_after, 8)}};
  j["interrupts"] = {{"before", s.interrupts_before}, {"after", s.interrupts_after}};

  Json callbacks = Json::array();
  for (auto st : s.callback_statuses) callbacks.push_back(status_name(st));
  Json services = Json::array();
  for (const auto& svc : s.services)
    services.push_back(
        {{"seq", svc.seq}, {"service", svc.name}, {"status", status_name(svc.status)}});
  j["statuses"] = {{"entry", s.entry_status ? Json(status_name(*s.entry_status)) : Json(nullptr)},
                   {"callbacks", callbacks},
                   {"services", services}};

  Json breaches = Json::array();
  for (const auto& b : s.breaches)
    breaches.push_back({{"seq", b.seq}, {"kind", b.kind}, {"detail", b.detail}});
  j["breaches"] = breaches;
  Json events = Json::array();
  for (const auto& e : s.board_events)
    events.push_back({{"seq", e.seq}, {"kind", e.kind}, {"detail", e.detail}});
  j["board_events"] = events;
  j["faults"] = s.faults;
  return j;
}

}  // namespace tarvik::cli
