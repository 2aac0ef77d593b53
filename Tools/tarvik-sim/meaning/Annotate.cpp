// One line of meaning for each access: which register, what the value
// decodes to, and what a run of status polls or an EC command amounts to.
#include "meaning/Annotate.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include "devices/PchRegisterNames.h"
#include "inputs/BootSettings.h"
#include "meaning/EcAccesses.h"

namespace tarvik::meaning {
namespace {

using sim::Access;
using sim::Dir;
using sim::Space;

constexpr std::uint8_t kEcResumeNotice = 0xB2;
constexpr std::uint8_t kEcRamWrite = 0x81;
// Splits the module's memory accesses in two: addresses below it are PCI configuration space,
// those from here up are private configuration registers.
constexpr std::uint32_t kPcrBase = 0xFD000000u;

// The SMI-capable GPIO groups: community, SMI enable offset, first absolute
// pad, pad count. The SMI status register of a group sits 0x20 below.
struct GpioGroup {
  std::uint8_t community;
  std::uint16_t smi_enable;
  // Bit n of the group's registers is pad first_pad + n.
  unsigned first_pad;
  // Bits at or above this count belong to no pad. The register at 0xAE/0x1A8 has 24 pads in the LP
  // table but 13 in the H table.
  unsigned pads;
};
// The groups run on without gaps, each first_pad being the sum of the pad counts before it: 0 to
// 119 here, 0 to 191 in the H table.
constexpr GpioGroup kGroupsLp[] = {
    {0xAF, 0x1A0, 0, 24},  {0xAF, 0x1A4, 24, 24}, {0xAE, 0x1A0, 48, 24},
    {0xAE, 0x1A4, 72, 24}, {0xAE, 0x1A8, 96, 24},
};
constexpr GpioGroup kGroupsH[] = {
    {0xAF, 0x1A0, 0, 24},   {0xAF, 0x1A4, 24, 24},  {0xAE, 0x1A0, 48, 24},
    {0xAE, 0x1A4, 72, 24},  {0xAE, 0x1A8, 96, 13},  {0xAE, 0x1AC, 109, 24},
    {0xAE, 0x1B0, 133, 24}, {0xAE, 0x1B4, 157, 24}, {0xAC, 0x1A0, 181, 11},
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The width is in bits and a hex digit covers four, so a 16-bit access shows 4 digits. An access
// without a width gets the full 8.
std::string value_text(const Access& a) { return hex(a.value, a.width == 0 ? 8 : a.width / 4); }

std::string arrow(const Access& a) { return a.dir == Dir::Write ? " <- " : " -> "; }

// The two spaces are more than layout: base_meaning searches for them to learn whether a text
// already carries a note.
std::string with_note(const std::string& head, const std::string& note) {
  return note.empty() ? head : head + "  " + note;
}

// Follows the EC's command protocol through the trace, so that each data
// byte can say what it is.
struct EcTracker {
  // Set while a known command still waits for data; empty means a data byte belongs to nothing.
  std::optional<std::uint8_t> command;
  std::vector<std::uint8_t> data;

  // A new command byte abandons whatever was open, with its collected data. An unknown command
  // leaves none open, because there is no telling how many data bytes it takes.
  std::string command_byte(std::uint8_t byte) {
    command = byte;
    data.clear();
    if (byte == kEcResumeNotice) return "S3 resume notice";
    if (byte == kEcRamWrite) return "EC RAM write";
    command.reset();
    return "unknown command";
  }

  std::string data_byte(std::uint8_t byte) {
    if (!command) return "no command open";
    data.push_back(byte);
    // The notice takes one data byte and then closes, so a second one reads "no command open".
    if (*command == kEcResumeNotice) {
      command.reset();
      return "resume notice data";
    }
    switch (data.size()) {
      case 1:
        return "RAM address high";
      case 2:
        return "RAM address low";
      default: {
        // The third byte completes the write. After command 0x81, the bytes 0x12, 0x34 and 0x56
        // mean that EC RAM cell 0x1234 receives 0x56.
        const unsigned address = data[0] << 8 | data[1];
        command.reset();
        return "value: EC RAM[" + hex(address, 4) + "] <- " + hex(byte, 2);
      }
    }
  }
};

// Carries state from one access to the next: the open EC command, the index latches and the last
// memory reads. Feed it a whole trace in order, one call per access; a skipped or repeated access
// would mislabel later ones.
class Annotator {
 public:
  Annotator(const sim::Board& board, const Sources& sources) : board_(board), sources_(sources) {}

  std::string meaning(const Access& a) {
    // The text is made before the state below is updated, so an access is described by what
    // preceded it. A dropped write that still has a register name keeps its normal meaning.
    std::string text = a.dropped && a.reg.empty() ? dropped_meaning(a) : base_meaning(a);
    if (a.dropped) text += "  (dropped: power cut)";
    // Kept for pcr(), which compares a write with the last value read from the same address to
    // recognise a read-modify-write.
    if (a.space == Space::Mem && a.dir == Dir::Read) last_read_[a.address] = a.value;
    follow_latches(a);
    return text;
  }

 private:
  // Picks the decoder by space, then by the device that took the cycle. Cycles no device claimed
  // are retried once as the register the module was aiming at.
  std::string base_meaning(const Access& a) {
    switch (a.space) {
      case Space::Cpu:
        return cpu(a);
      case Space::Pei:
        return pei(a);
      default:
        break;
    }
    const std::string& d = a.device;
    if (d == "rtc") return rtc(a);
    if (d == "delay") return "I/O delay" + arrow(a) + value_text(a);
    if (d == "pci") return pci(a);
    if (d == "pci-cf8") return pci_cf8(a);
    if (d == "pm") return pm(a);
    if (d == "pcr") return pcr(a);
    if (d == "ec") return ec(a);
    if (d == "board-ctl") return board_ctl(a);
    if (d == "lpc-mem") {
      return "LPC memory window +" + hex(a.address & 0xFFFF, 4) + arrow(a) + value_text(a);
    }
    // Whether a window forwarded the cycle is the LPC bridge's state, the
    // capture's where it showed the module's accesses to the bridge; that
    // no device took it is always the board's (or the simulated board's).
    const std::string note =
        d == "lpc" ? std::string("on the LPC bus, no device answers") +
                         (sources_.simulated(Lane::LpcBridge) ? " on the simulated board" : "")
                   : "nothing decodes this address" +
                         (sources_.capture ? " on " + sources_.decoder() : std::string());
    // The module's own register keeps its meaning where nothing takes it.
    if (std::optional<Access> as_module = module_register(a)) {
      // This recursion ends after one step, because module_register sets a device name that is
      // handled above. EC bytes nobody took still pass through ec_, so a command can be followed
      // on a board without an EC.
      const std::string text = base_meaning(*as_module);
      const std::string here = d == "lpc"
                                   ? note
                                   : (a.space == Space::Io ? "nothing decodes this port on "
                                                           : "nothing decodes this address on ") +
                                         sources_.decoder();
      // A text without a note gets the two-space separator; one that already has a note gets "; ",
      // as in "input buffer full; nothing decodes this port on ...".
      return text.find("  ") == std::string::npos ? text + "  " + here : text + "; " + here;
    }
    const std::string where =
        a.space == Space::Io ? "port " + hex(a.address, 4) : "memory " + hex(a.address, 8);
    return with_note(where + arrow(a) + value_text(a), note);
  }

  // The access as the module's device would have taken it: the CMOS bank,
  // the EC, the board controller, the LPC bridge and the private
  // configuration registers, each named as on a board that has them.
  std::optional<Access> module_register(const Access& a) const {
    // Works on a copy with device and reg filled in, so the trace keeps its record that nothing
    // took the access.
    Access m = a;
    if (a.space == Space::Mem) {
      const sim::Name name = sim::pch_memory_register_name(a.address);
      if (name.empty()) return std::nullopt;
      m.device = a.address < kPcrBase ? "pci" : "pcr";
      m.reg = name;
      return m;
    }
    switch (a.address) {
      case 0x72:
        m.device = "rtc";
        m.reg = "CMOS index";
        return m;
      case 0x73:
        m.device = "rtc";
        // Ports 0x72/0x73 are shown as the upper bank, cells 0x80 to 0xFF, so index 0x78 and index
        // 0xF8 both give CMOS[0xF8]. rtc() reads the cell number back out of this text, so the two
        // must agree on its form.
        m.reg = "CMOS[" + hex(cmos_index_ | 0x80u, 2) + "]";
        return m;
      case 0x25C:
        m.device = "ec";
        m.reg = "EC data";
        return m;
      case 0x25D:
        m.device = "ec";
        m.reg = a.dir == Dir::Read ? "EC status" : "EC command";
        return m;
      case 0x25E:
        m.device = "board-ctl";
        m.reg = "config index";
        return m;
      case 0x25F:
        m.device = "board-ctl";
        // Index 0x07 selects the logical device. Under other indexes the data port is a register
        // of the device selected last.
        m.reg = board_index_ == 0x07
                    ? std::string("logical device select")
                    : "LDN " + hex(board_device_, 2) + " reg " + hex(board_index_, 2);
        return m;
      default:
        return std::nullopt;
    }
  }

  // The index latches, whoever took the writes, so that a data access that
  // nothing took can still say which cell or register it was for.
  void follow_latches(const Access& a) {
    if (a.space != Space::Io || a.dir != Dir::Write) return;
    const auto byte = static_cast<std::uint8_t>(a.value);
    if (a.address == 0x72) cmos_index_ = byte;
    if (a.address == 0x25E) board_index_ = byte;
    // Uses the index latched by an earlier write. Writing 0x07 to 0x25E, 0x0D to 0x25F and 0x30 to
    // 0x25E makes the next data access "LDN 0x0D reg 0x30".
    if (a.address == 0x25F && board_index_ == 0x07) board_device_ = byte;
  }

  // A write the board ignored reached no register; name the port or address.
  std::string dropped_meaning(const Access& a) {
    std::string where;
    if (a.space == Space::Io) {
      switch (a.address) {
        case 0x72:
          where = "CMOS index";
          break;
        case 0x73:
          where = "CMOS data";
          break;
        case 0xED:
          where = "I/O delay";
          break;
        case 0x25C:
          where = "EC data";
          break;
        case 0x25D:
          where = "EC command";
          break;
        case 0x25E:
          where = "board controller index";
          break;
        case 0x25F:
          where = "board controller data";
          break;
        default:
          where = a.device + " port " + hex(a.address, 4);
          break;
      }
    } else {
      where = a.device + " " + hex(a.address, 8);
    }
    return where + " <- " + value_text(a);
  }

  std::string rtc(const Access& a) {
    if (a.reg == "CMOS index") {
      return with_note("CMOS index" + arrow(a) + value_text(a),
                       a.dir == Dir::Write && a.value == 0 ? "parked" : "");
    }
    // reg is "CMOS[0xNN]"
    unsigned cell = 0;
    // If the name does not have this form, cell stays 0 and the access simply gets no note.
    std::sscanf(a.reg.c_str(), "CMOS[0x%X]", &cell);
    std::string note;
    // The same byte is worded by direction: a write sets or clears the signature, a read finds it
    // valid or missing. Any value other than 0xA5 counts as no signature.
    if (cell == 0xF8) {
      note = a.value == 0xA5 ? (a.dir == Dir::Write ? "signature" : "signature valid")
                             : (a.dir == Dir::Write ? "signature cleared" : "signature missing");
    } else if (cell == 0xF1) {
      note = (a.value & 1) ? "request bit 1 (pending)" : "request bit 0";
    }
    return with_note(a.reg + arrow(a) + value_text(a), note);
  }

  std::string pci(const Access& a) {
    const std::string& r = a.reg;
    if (r == "LPC device ID") {
      const std::string_view variant =
          inputs::pch_variant_name(static_cast<std::uint16_t>(a.value));
      return with_note(r + arrow(a) + value_text(a),
                       variant == "unknown" ? "PCH not known" : std::string(variant) + " PCH");
    }
    // The 23 below is the length of this prefix, leaving the window's own suffix; change the two
    // together.
    if (starts_with(r, "LPC generic I/O decode ")) {
      return with_note("LPC generic I/O window " + r.substr(23) + arrow(a) + value_text(a),
                       decode_gen_io(a.value));
    }
    if (r == "LPC generic memory range") {
      return with_note("LPC memory window" + arrow(a) + value_text(a), decode_gen_mem(a.value));
    }
    if (r == "LPC config 0xA4") {
      return with_note(r + arrow(a) + value_text(a),
                       (a.value & 2) ? "bit 1 set: not a resume" : "bit 1 clear");
    }
    if (r == "ACPI base") {
      // The low three bits are not part of the base: 0x1801 shows as I/O base 0x1800.
      return with_note(r + arrow(a) + value_text(a), "I/O base " + hex(a.value & 0xFFF8, 4));
    }
    return r + arrow(a) + value_text(a);
  }

  std::string pci_cf8(const Access& a) {
    if (a.reg == "config address") {
      const std::uint32_t v = a.value;
      char where[48];
      // Unpacks the CF8 layout: bus in bits 23:16, device in 15:11, function in 10:8, register in
      // 7:2, enable in bit 31. 0x8000FA80 prints as "00:1f.2 reg 0x80".
      std::snprintf(where, sizeof where, "%02x:%02x.%x reg 0x%02X%s", (v >> 16) & 0xFF,
                    (v >> 11) & 31, (v >> 8) & 7, v & 0xFC, (v & 0x80000000u) ? "" : ", disabled");
      return with_note("PCI config address" + arrow(a) + value_text(a), where);
    }
    // Data cycles carry the name of the register they reached.
    return pci(a);
  }

  std::string pm(const Access& a) {
    std::string note;
    if (a.reg == "PM1_STS") {
      if (a.value & 0x8000) note = "WAK_STS";
      if (a.value & 0x0800) note += note.empty() ? "bit 11" : ", bit 11";
      if (note.empty()) note = "no wake";
    } else if (a.reg == "PM1_CNT") {
      // SLP_TYP is bits 12:10, so 0x1400 gives type 5, which is noted as S3.
      const unsigned type = (a.value >> 10) & 7;
      note = "SLP_TYP " + std::to_string(type) + (type == 5 ? " (S3)" : "");
    } else if (a.reg == "SMI_EN") {
      note = (a.value & 1) ? "global SMI on" : "global SMI off";
    }
    return with_note(a.reg + arrow(a) + value_text(a), note);
  }

  std::string pcr(const Access& a) {
    // The offset holds the community in bits 23:16 and the register in 15:0: 0xFDAF01A0 is
    // community 0xAF, register 0x01A0.
    const std::uint32_t offset = a.address - kPcrBase;
    const auto community = static_cast<std::uint8_t>(offset >> 16);
    const auto reg = static_cast<std::uint16_t>(offset & 0xFFFF);
    if (starts_with(a.reg, "GPIO ") && a.reg.find("SMI") != std::string::npos) {
      const bool enable = a.reg.find("SMI enable") != std::string::npos;
      const std::string name =
          "GPIO community " + hex(community, 2) + (enable ? " SMI enable" : " SMI status");
      auto before = last_read_.find(a.address);
      if (a.dir == Dir::Write && before != last_read_.end()) {
        // The bits this write sets that the last read showed clear. With 0x10 read and 0x14
        // written, added is 0x04 and the line says "|= bit 2".
        const std::uint32_t added = a.value & ~before->second;
        const bool kept = (a.value & before->second) == before->second;
        // A write is shown as "|= bit n" if it clears nothing and sets exactly one new bit; added
        // & (added - 1) is zero for a single bit. A write that clears bits, sets several or
        // follows no read shows its plain value.
        if (kept && added != 0 && (added & (added - 1)) == 0) {
          unsigned bit = 0;
          while ((added >> bit) != 1) ++bit;
          // The pad depends on the PCH variant of the board. A negative result means no known pad,
          // and the note is left out.
          const int pad = gpio_pad_number(board_.config().lpc_device_id, community, reg, bit);
          return with_note(name + " |= bit " + std::to_string(bit),
                           pad < 0 ? "" : "pad " + std::to_string(pad));
        }
        if (kept && added == 0) return with_note(name + arrow(a) + value_text(a), "unchanged");
      }
      return name + arrow(a) + value_text(a);
    }
    if (a.reg == "DMI control") {
      return with_note(a.reg + arrow(a) + value_text(a),
                       (a.value & 0x80000000u) ? "locked" : "unlocked");
    }
    if (starts_with(a.reg, "DMI I/O window mirror")) {
      return with_note(a.reg + arrow(a) + value_text(a), decode_gen_io(a.value));
    }
    if (a.reg == "DMI memory window mirror") {
      return with_note(a.reg + arrow(a) + value_text(a), decode_gen_mem(a.value));
    }
    if (a.reg == "trailing read") return "PCR trailing read" + arrow(a) + value_text(a);
    return a.reg + arrow(a) + value_text(a);
  }

  // Writes advance ec_, so describing the same write twice would shift the meaning of the data
  // bytes after it. Status reads leave it alone.
  std::string ec(const Access& a) {
    if (a.reg == "EC status") {
      return with_note("EC status -> " + value_text(a),
                       (a.value & 2) ? "input buffer full" : "ready");
    }
    if (a.dir == Dir::Read) return a.reg + arrow(a) + value_text(a);
    const auto byte = static_cast<std::uint8_t>(a.value);
    if (a.reg == "EC command")
      return with_note("EC command " + hex(byte, 2), ec_.command_byte(byte));
    return with_note("EC data " + hex(byte, 2), ec_.data_byte(byte));
  }

  std::string board_ctl(const Access& a) {
    if (a.reg == "config index") return "board controller index" + arrow(a) + value_text(a);
    std::string note;
    // Matches names such as "LDN 0x0D reg 0x30", the activation register. The length test comes
    // first, so that size() - 4 cannot wrap around on a short name.
    if (a.reg.size() > 12 && a.reg.substr(a.reg.size() - 4) == "0x30" && a.dir == Dir::Write) {
      note = (a.value & 1) ? "activate" : "deactivate";
    }
    return with_note(a.reg + arrow(a) + value_text(a), note);
  }

  std::string cpu(const Access& a) {
    if (a.reg == "pushfd") {
      // Bit 9 (0x200) of the flags is IF, the interrupt flag.
      return std::string("pushfd  IF=") +
             ((a.value & 0x200) ? "1, interrupts on" : "0, interrupts off");
    }
    if (a.reg == "cli") return "cli  interrupts off";
    if (a.reg == "sti") return "sti  interrupts on";
    if (a.reg == "sidt") return "sidt  IDT limit " + hex(a.value, 4);
    return a.reg;
  }

  std::string pei(const Access& a) {
    if (a.reg == "GetBootMode") {
      std::string text = "GetBootMode -> " + inputs::status_name(a.value);
      // The traced value is the call's status, not the mode. The mode comes from the board's
      // configuration and is shown when the call returned 0.
      if (a.value == 0) {
        const std::uint32_t mode = board_.config().boot_mode;
        text += ", mode " + hex(mode, 2) + (mode == 0x11 ? " (S3 resume)" : "");
      }
      return text;
    }
    if (a.reg == "NotifyPpi") return "NotifyPpi -> " + inputs::status_name(a.value);
    if (a.reg == "entry point returned" || a.reg == "callback returned") {
      return a.reg + " " + inputs::status_name(a.value);
    }
    return a.reg;
  }

  // Both references are borrowed, so the board and the sources must outlive the annotator.
  const sim::Board& board_;
  const Sources& sources_;
  EcTracker ec_;
  // Memory address to the value last read there; I/O reads are not kept.
  std::map<std::uint32_t, std::uint32_t> last_read_;
  // The three latches start at 0, so a CMOS data access before any index write is labelled cell
  // 0x80.
  std::uint8_t cmos_index_ = 0;
  std::uint8_t board_index_ = 0;
  std::uint8_t board_device_ = 0;
};

// The two kinds of access an EC wait loop consists of; trace_lines gathers unbroken runs of them.
bool is_poll_part(const Access& a) {
  return (a.device == "delay" && a.dir == Dir::Write) || is_status_read(a);
}

constexpr std::uint32_t kEcamBase = 0xE0000000u;
// The range up to kGpioEnd covers communities 0xAC to 0xAF, which include those in the pad tables
// above.
constexpr std::uint32_t kGpioFirst = 0xFDAC0000u;
constexpr std::uint32_t kGpioEnd = 0xFDB00000u;
constexpr unsigned kPmFunction = 2;

// The names "pci", "pci-cf8" and "pcr" come out as Other here, because their lane depends on the
// address or function. access_lanes settles them.
Lane device_lane(const std::string& device) {
  if (device == "rtc") return Lane::Cmos;
  if (device == "delay") return Lane::Delay;
  if (device == "pm") return Lane::PmBlock;
  if (device == "ec") return Lane::Ec;
  if (device == "board-ctl") return Lane::BoardCtl;
  if (device == "cpu") return Lane::Cpu;
  if (device == "pei") return Lane::Pei;
  return Lane::Other;
}

// The register the module addresses at a port or address that nothing on
// this board took: the same ports and names as module_register above.
Lane module_lane(const Access& a) {
  if (a.space == Space::Io) {
    switch (a.address) {
      case 0x72:
      case 0x73:
        return Lane::Cmos;
      case 0xED:
        return Lane::Delay;
      case 0x25C:
      case 0x25D:
        return Lane::Ec;
      case 0x25E:
      case 0x25F:
        return Lane::BoardCtl;
      default:
        return Lane::Other;
    }
  }
  if (a.space != Space::Mem || sim::pch_memory_register_name(a.address).empty()) return Lane::Other;
  if (a.address >= kPcrBase) {
    return a.address >= kGpioFirst && a.address < kGpioEnd ? Lane::Gpio : Lane::DmiPcr;
  }
  // The function number is bits 14:12 of a memory-mapped configuration address: 0xE00FA0A4 is
  // function 2, the PM block, while 0xE00F8084 is function 0 and goes to the LPC bridge.
  return (((a.address - kEcamBase) >> 12) & 7) == kPmFunction ? Lane::PmBlock : Lane::LpcBridge;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new lane lacks a name.
const char* lane_name(Lane lane) {
  switch (lane) {
    case Lane::LpcBridge:
      return "LPC bridge";
    case Lane::DmiPcr:
      return "DMI / private config";
    case Lane::PmBlock:
      return "PM block";
    case Lane::Cmos:
      return "CMOS";
    case Lane::Delay:
      return "delay port";
    case Lane::Ec:
      return "EC";
    case Lane::BoardCtl:
      return "board controller";
    case Lane::Gpio:
      return "GPIO";
    case Lane::Cpu:
      return "CPU flags";
    case Lane::Pei:
      return "PEI calls";
    case Lane::Other:
      break;
  }
  return "other";
}

// Gives one lane per access in trace order, so that lanes[i] belongs to trace[i]; of_capture
// relies on that.
std::vector<Lane> access_lanes(const sim::Trace& trace) {
  std::vector<Lane> lanes;
  lanes.reserve(trace.size());
  // A data cycle through the CF8 port pair does not say which function it reaches, so the function
  // is remembered from the last address write that was not dropped.
  unsigned latched_function = 0;
  for (const Access& a : trace) {
    Lane lane = device_lane(a.device);
    if (a.device == "pci") {
      const unsigned function = ((a.address - kEcamBase) >> 12) & 7;
      lane = function == kPmFunction ? Lane::PmBlock : Lane::LpcBridge;
    } else if (a.device == "pci-cf8") {
      // The function is bits 10:8 of the address: 0x8000FA80 selects function 2, so it and the
      // data cycles after it go to the PM block.
      if (a.address == 0xCF8 && a.dir == Dir::Write && !a.dropped)
        latched_function = (a.value >> 8) & 7;
      lane = latched_function == kPmFunction ? Lane::PmBlock : Lane::LpcBridge;
    } else if (a.device == "pcr") {
      lane = a.address >= kGpioFirst && a.address < kGpioEnd ? Lane::Gpio : Lane::DmiPcr;
    } else if (lane == Lane::Other) {
      lane = module_lane(a);
    }
    lanes.push_back(lane);
  }
  return lanes;
}

std::string Sources::mark(Lane lane) const {
  switch (of(lane)) {
    case From::OutsideView:
      return "simulated: outside the view";
    case From::PastDivergence:
      return past();
    case From::Board:
    case From::Capture:
      break;
  }
  return "";
}

// Judges a single access, where the lane version sums up a whole lane. The view is tested first,
// so an access outside it is marked as such even past the divergence.
std::string Sources::mark(const Access& a) const {
  if (!capture || !sim::is_bus(a)) return "";
  if (in_view && !in_view(a)) return "simulated: outside the view";
  // A diverged_seq of 0 means no divergence. The diverging access itself already counts as
  // simulated.
  if (diverged_seq != 0 && a.seq >= diverged_seq) return past();
  return "";
}

// A line of 0 means the capture has no line to name, and the text speaks of its end instead.
std::string Sources::past() const {
  return divergence_line != 0 ? "simulated past line " + std::to_string(divergence_line)
                              : std::string("simulated past the capture's end");
}

// Sums up the module's bus accesses by lane. in_view must hold a callable: it is called without a
// test for every bus access before the divergence.
Sources Sources::of_capture(const sim::Trace& module,
                            std::function<bool(const sim::Access&)> in_view,
                            std::uint64_t diverged_seq, std::uint64_t divergence_line) {
  Sources s;
  s.capture = true;
  s.divergence_line = divergence_line;
  s.diverged_seq = diverged_seq;
  s.in_view = std::move(in_view);
  s.lanes.fill(From::Capture);
  const std::vector<Lane> lanes = access_lanes(module);
  for (std::size_t i = 0; i < module.size(); ++i) {
    const Access& a = module[i];
    if (!sim::is_bus(a)) continue;
    From& from = s.lanes[static_cast<unsigned>(lanes[i])];
    const bool past = diverged_seq != 0 && a.seq >= diverged_seq;
    // OutsideView outranks the other origins: one access outside the view before the divergence
    // marks the lane, and the branch below does not replace it. PastDivergence is set on a lane
    // that still counts as Capture.
    if (!past && !s.in_view(a)) {
      from = From::OutsideView;
    } else if (past && from == From::Capture) {
      from = From::PastDivergence;
    }
  }
  return s;
}

// The bridge decodes a port when its bits 15:2 equal the base's, except
// the bits 7:2 that the mask (register bits 23:18) sets free; bits 1:0 are
// always free. So every decoded port lies in the base's 256-port page, and
// a mask with holes decodes separate blocks.
std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded_io_runs(std::uint32_t reg) {
  // Walks the 64 four-port blocks of the base's page. 0x000C0681 frees bits 3:2 and gives one run,
  // 0x680-0x68F; 0x00080681 frees bit 3 alone and gives 0x680-0x683 and 0x688-0x68B.
  const std::uint32_t page = reg & 0xFF00;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t port = page; port < page + 0x100; port += 4) {
    if (!sim::gen_io_matches(reg, static_cast<std::uint16_t>(port))) continue;
    // A block that starts right after the last run extends it, so a new run begins only after a
    // gap.
    if (!runs.empty() && runs.back().second + 1 == port) {
      runs.back().second = port + 3;
    } else {
      runs.emplace_back(port, port + 3);
    }
  }
  return runs;
}

std::string decode_gen_io(std::uint32_t value) {
  // Without base bits 15:2 the window counts as free, whatever its mask and enable bits hold.
  if ((value & 0xFFFC) == 0) return "free";
  std::string ports;
  for (const auto& [first, last] : decoded_io_runs(value))
    ((ports += ports.empty() ? "ports " : ", ") += hex(first, 3) + "-") += hex(last, 3);
  return ports + ((value & 1) ? ", enabled" : ", disabled");
}

// The window is a fixed 64 KiB at the base in bits 31:16: 0xFE000001 reads as
// 0xFE000000-0xFE00FFFF, enabled. A register of all zeros is "closed".
std::string decode_gen_mem(std::uint32_t value) {
  const std::uint32_t base = value & 0xFFFF0000u;
  if (value == 0) return "closed";
  return hex(base, 8) + "-" + hex(base + 0xFFFF, 8) + ((value & 1) ? ", enabled" : ", disabled");
}

// Returns the absolute pad behind one bit of an SMI register, or -1 for an unknown PCH, another
// register or a bit past the group's pads. On the H table, community 0xAE, offset 0x1AC, bit 3 is
// pad 109 + 3 = 112.
int gpio_pad_number(std::uint16_t device_id, std::uint8_t community, std::uint16_t offset,
                    unsigned bit) {
  const std::string_view variant = inputs::pch_variant_name(device_id);
  if (variant == "unknown") return -1;
  const bool lp = variant == "LP";
  const GpioGroup* groups = lp ? kGroupsLp : kGroupsH;
  const std::size_t count = lp ? std::size(kGroupsLp) : std::size(kGroupsH);
  for (std::size_t i = 0; i < count; ++i) {
    const GpioGroup& g = groups[i];
    if (g.community != community) continue;
    // Enable and status registers of a group use the same bit order, so offsets 0x1A0 and 0x180
    // lead to the same pad.
    if ((offset == g.smi_enable || offset == g.smi_enable - 0x20) && bit < g.pads) {
      return static_cast<int>(g.first_pad + bit);
    }
  }
  return -1;
}

// Picks out the writes that merely pace or address another access: delays and index latches.
// trace_lines leaves them out below full detail.
bool is_bookkeeping(const Access& a) {
  if (a.dir != Dir::Write) return false;
  // By port, so that a write dropped after a power cut is judged the same.
  if (a.space != Space::Io) return false;
  // An index latch is one whether or not anything decodes it on this board.
  return a.device == "delay" || a.address == 0x72 || a.address == 0x25E ||
         (a.device == "pci-cf8" && a.address == 0xCF8);
}

// Starts a fresh Annotator and runs it over the whole trace, so the result has one text per access
// at the same index.
std::vector<std::string> annotate_accesses(const sim::Board& board, const Sources& sources) {
  Annotator annotator(board, sources);
  std::vector<std::string> out;
  out.reserve(board.trace().size());
  for (const Access& a : board.trace()) out.push_back(annotator.meaning(a));
  return out;
}

// The lines hold pointers to the board's accesses, breaches and events, so they are valid only
// while the board keeps those unchanged.
std::vector<TraceLine> trace_lines(const sim::Board& board, TraceDetail detail,
                                   const Sources& sources) {
  std::vector<TraceLine> lines;
  if (detail == TraceDetail::None) return lines;
  const sim::Trace& trace = board.trace();
  // Made for the whole trace before anything is folded or skipped: a hidden index write still
  // decides what the next data access means.
  const std::vector<std::string> meanings = annotate_accesses(board, sources);
  // A multimap, because one access can have several breaches; the events below are keyed the same
  // way.
  std::multimap<std::uint64_t, const sim::Breach*> breaches;
  for (const auto& b : board.breaches()) breaches.emplace(b.seq, &b);
  std::multimap<std::uint64_t, const sim::BoardEvent*> events;
  for (const auto& e : board.events()) events.emplace(e.seq, &e);
  const std::optional<std::uint64_t> cut = board.config().cut_after;

  // Gives a line the findings whose sequence numbers lie in first..last, both ends included.
  auto attach = [&](TraceLine& line, std::uint64_t first, std::uint64_t last) {
    for (auto it = breaches.lower_bound(first); it != breaches.end() && it->first <= last; ++it)
      line.breaches.push_back(it->second);
    for (auto it = events.lower_bound(first); it != events.end() && it->first <= last; ++it)
      line.events.push_back(it->second);
    // The cut is marked on the line that contains access number *cut, provided the trace goes on
    // after it.
    line.cut_follows = cut && *cut >= first && *cut <= last && *cut < trace.size();
  };

  for (std::size_t i = 0; i < trace.size();) {
    // A run of delay writes and status reads is the input-buffer wait.
    std::size_t end = i;
    // Counts status reads alone; the delay writes in the run are worked out from its length later.
    std::uint64_t polls = 0;
    while (end < trace.size() && is_poll_part(trace[end]) &&
           !(cut && trace[end].seq == *cut + 1 && end > i)) {
      if (is_status_read(trace[end])) ++polls;
      ++end;
    }
    // A run with too few reads is not folded. Its first access goes through the single-line path
    // below and the scan starts again from the next one.
    if (polls >= kFoldPolls) {
      std::uint64_t full = 0;
      for (std::size_t k = i; k < end; ++k) {
        if (is_status_read(trace[k]) && (trace[k].value & 2)) ++full;
      }
      // The search needs no bound as long as kFoldPolls is at least 1, since the run then contains
      // a status read.
      std::size_t first_read = i;
      while (!is_status_read(trace[first_read])) ++first_read;
      TraceLine line;
      // Shown as the status port's read; the line stands for the delay
      // writes before and between the reads too, and counts them.
      line.access = &trace[first_read];
      line.first_seq = trace[i].seq;
      line.last_seq = trace[end - 1].seq;
      line.polls = polls;
      const std::uint64_t delays = (end - i) - polls;
      // With 50 reads of which 49 found the buffer full, the line says "full 49x, then ready";
      // with all 50 full it says "always full".
      line.meaning = "EC status read " + std::to_string(polls) + "x, " + std::to_string(delays) +
                     (delays == 1 ? " delay  " : " delays  ") +
                     (full == polls ? std::string("always full")
                                    : "full " + std::to_string(full) + "x" +
                                          (full + 1 == polls ? ", then ready" : "")) +
                     (trace[first_read].device == "ec" ? ""
                      : sources.capture                ? ", no EC on the simulated board"
                                                       : ", no EC");
      attach(line, trace[i].seq, line.last_seq);
      lines.push_back(std::move(line));
      i = end;
      continue;
    }
    const Access& a = trace[i];
    if (detail == TraceDetail::Full || !is_bookkeeping(a)) {
      TraceLine line;
      line.access = &a;
      line.first_seq = a.seq;
      line.last_seq = a.seq;
      line.meaning = meanings[i];
      attach(line, a.seq, a.seq);
      lines.push_back(std::move(line));
    } else if (!lines.empty()) {
      // A skipped cycle's findings go to the line it belongs with.
      TraceLine& previous = lines.back();
      // attach assigns cut_follows afresh for the range it is given, so the mark the line already
      // had is saved here and merged back.
      const bool cut_before = previous.cut_follows;
      attach(previous, a.seq, a.seq);
      previous.cut_follows = previous.cut_follows || cut_before;
    }
    ++i;
  }
  return lines;
}

}  // namespace tarvik::meaning
