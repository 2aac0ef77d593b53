// Gathers the board after a boot into one Summary, which the text, JSON and
// HTML outputs all show.
#include "models/Summary.h"

#include <algorithm>

#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::models {
namespace {

using sim::hex;

// Summarize() reads these through board.pcr32(), stepping four bytes per I/O window; the GPIO
// range below is half-open, so kGpioEnd itself lies outside it.
constexpr std::uint32_t kLpcIoMirror = 0xFDEF2730u;
constexpr std::uint32_t kLpcMemMirror = 0xFDEF2740u;
constexpr std::uint32_t kGpioFirst = 0xFDAC0000u;
constexpr std::uint32_t kGpioEnd = 0xFDB00000u;

// A whole-byte field is named by its cell alone and a single bit gets ".shift"; wider fields get
// the inclusive bit range, so shift 2 with width 3 ends in ".2-4".
std::string field_name(unsigned byte, unsigned shift, unsigned width) {
  if (byte == 0xF8 && width == 8) return "signature";
  if (byte == 0xF1 && shift == 0 && width == 1) return "request";
  std::string name = sim::hex(byte, 2);
  if (width == 8) return name;
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap
  // (-Wrestrict) in "." + digits once this is inlined into summarize().
  (name += '.') += std::to_string(shift);
  if (width > 1) (name += '-') += std::to_string(shift + width - 1);
  return name;
}

bool is_success(std::uint32_t status) { return status == 0; }

// The request bit cleared inside a memory-installed callback was consumed;
// cleared before any callback ran, only the defaults restore wrote it.
Summary::Request request_fate(const sim::Trace& trace, const sim::CmosContents& before,
                              const sim::CmosContents& after) {
  // The bit number counts from cell 0: its upper part picks the byte and its low three bits the
  // mask, so bit number 0x789 would give cell 0xF1 and mask 0x02.
  constexpr unsigned kCell = CMOS_PAD_SMI_REQUEST_BIT >> 3;
  constexpr unsigned kBit = 1u << (CMOS_PAD_SMI_REQUEST_BIT & 7);
  const bool was = (before.bytes[kCell] & kBit) != 0;
  const bool is = (after.bytes[kCell] & kBit) != 0;
  // The two snapshots settle these cases without the trace, so a request both set and cleared
  // during the boot still reports None.
  if (!was) return is ? Summary::Request::Set : Summary::Request::None;
  if (is) return Summary::Request::Pending;
  const std::string reg = "CMOS[" + sim::hex(kCell, 2) + "]";
  bool in_callback = false;
  bool held = true;
  // The two PEI markers bracket a callback in trace order, so in_callback tells on which side of
  // them a CMOS write fell.
  for (const auto& a : trace) {
    if (a.space == sim::Space::Pei && a.reg == "permanent memory installed") in_callback = true;
    if (a.space == sim::Space::Pei && a.reg == "callback returned") in_callback = false;
    // Dropped writes are passed over, and the register text must match the trace's own label
    // exactly or the clearing write is missed.
    if (a.dropped || a.dir != sim::Dir::Write || a.device != "rtc" || a.reg != reg) continue;
    const bool now = (a.value & kBit) != 0;
    // The first write that takes the bit from 1 to 0 decides the result; later writes are not
    // looked at.
    if (held && !now) return in_callback ? Summary::Request::Consumed : Summary::Request::Erased;
    held = now;
  }
  // Reached when the bit ended up clear but no matching write in the trace cleared it.
  return Summary::Request::Erased;
}

}  // namespace

// A missing entry status counts as failure, while an empty list of callback statuses passes, since
// all_of is true for no elements.
bool Summary::clean() const {
  if (!breaches.empty() || !faults.empty() || !entry_status || !is_success(*entry_status))
    return false;
  return std::all_of(callback_statuses.begin(), callback_statuses.end(), is_success);
}

// Values from before the boot come from the board's config and input.cmos_before, later ones from
// the board itself, so this must run after the boot with input still holding the earlier CMOS
// snapshot.
Summary summarize(const sim::Board& board, const sim::BootResult& result, const BootInput& input) {
  const sim::BoardConfig& config = board.config();
  Summary s;
  s.input = input;
  s.device_id = config.lpc_device_id;
  s.variant = std::string(inputs::pch_variant_name(config.lpc_device_id));
  // All four conditions must hold: with the other two met, pm1_sts 0x8000 and pm1_cnt 0x1400 (wake
  // status set, sleep type 5) give true, while pm1_sts 0x8800 gives false.
  s.s3_by_registers = (config.lpc_reg_a4 & 2) == 0 && (config.pm1_sts & 0x0800) == 0 &&
                      (config.pm1_sts & 0x8000) != 0 && (config.pm1_cnt & 0x1C00) == 0x1400;
  s.dmi_locked = config.dmi_locked;
  s.decoded.device_id = config.ecam_present;
  s.decoded.pm = board.acpi_base() != 0;
  s.decoded.dmi = config.pcr_present;
  s.decoded.cmos = config.cmos_upper_bank_present;
  s.decoded.ec = config.ec.present;
  s.decoded.board_ctl = false;
  s.device_id_read = config.ecam_present;
  std::uint64_t status_polls = 0;
  for (const auto& a : board.trace()) {
    if (a.space != sim::Space::Io && a.space != sim::Space::Mem) continue;
    s.decoded.board_ctl = s.decoded.board_ctl || a.device == "board-ctl";
    // Without ECAM in the config, the ID comes from the value the traced read returned: offset 2
    // of bus 0, device 31, function 0 with ECAM based at 0xE0000000. If there are several such
    // reads, the last one wins.
    if (!s.decoded.device_id && a.space == sim::Space::Mem && a.dir == sim::Dir::Read &&
        a.address == 0xE00F8002u) {
      s.device_id = static_cast<std::uint16_t>(a.value);
      s.variant = std::string(inputs::pch_variant_name(s.device_id));
      s.device_id_read = true;
    }
    if (a.space == sim::Space::Io && a.dir == sim::Dir::Read && a.address == 0x25D && a.width == 8)
      ++status_polls;
  }
  for (const auto& a : board.trace()) {
    s.dropped_writes += a.dropped ? 1 : 0;
    (sim::is_bus(a) ? s.accesses : s.events) += 1;
  }

  for (unsigned i = 0; i < 4; ++i) {
    // Each window holds the configured value, the PCI config register and its PCR mirror after the
    // boot; for i = 2 those registers are 0x8C and 0xFDEF2738.
    s.io_windows[i] = {config.lpc_gen_io[i], board.pci_config32(0, 0x84 + 4 * i),
                       board.pcr32(kLpcIoMirror + 4 * i)};
  }
  s.memory_window = {config.lpc_gen_mem, board.pci_config32(0, 0x98), board.pcr32(kLpcMemMirror)};

  s.cmos = board.cmos();
  // Only cells 0xE0 to 0xFF are compared, so a change below them is not listed.
  for (unsigned cell = 0xE0; cell < 0x100; ++cell) {
    if (input.cmos_before.bytes[cell] != s.cmos.bytes[cell])
      s.cmos_changes.push_back({cell, input.cmos_before.bytes[cell], s.cmos.bytes[cell]});
  }
  // The table ends at its sentinel offset, not at a count. A field must fit within one byte,
  // because only that byte is read: absolute bit 0x78A with width 3 is cell 0xF1, shift 2, and a
  // cell value of 0x14 yields 5.
  for (const CMOS_DEFAULT_ENTRY* e = mCmosDefaults; e->BitOffset != CMOS_DEFAULT_END; ++e) {
    const unsigned bit = CMOS_SETTINGS_BASE_BIT + e->BitOffset;
    const unsigned byte = bit >> 3, shift = bit & 7, width = e->Width;
    const unsigned value = (s.cmos.bytes[byte] >> shift) & ((1u << width) - 1);
    s.cmos_fields.push_back({field_name(byte, shift, width), byte, shift, width, value, e->Value});
  }

  s.request = request_fate(board.trace(), input.cmos_before, s.cmos);

  const sim::EcState& ec = board.ec();
  s.ec_commands = ec.commands;
  for (std::uint32_t address = 0; address < ec.ram.size(); ++address) {
    // The comparison is with the fill byte, so a cell written with that same value does not appear
    // as a change.
    if (ec.ram[address] != config.ec.ram_fill)
      s.ec_ram_changes.push_back({address, config.ec.ram_fill, ec.ram[address]});
  }
  // With no EC in the config, the count falls back to the reads of port 0x25D found in the trace.
  s.ec_status_reads = s.decoded.ec ? ec.status_reads : status_polls;
  s.ec_ram_write_bytes = ec.ram_write_bytes.size();
  // One byte written with interrupts or the global SMI enable on turns the flag false for good;
  // with no bytes written it keeps its initial value.
  for (const auto& b : ec.ram_write_bytes) s.ec_ram_guarded &= !b.interrupts_on && !b.global_smi_on;

  s.board_ctl_device = board.board_ctl_selected_device();
  for (unsigned i = 0; i < kBoardCtlRegs.size(); ++i)
    s.board_ctl_regs[i] = board.board_ctl_reg(0x0F, kBoardCtlRegs[i]);

  // Only registers the trace touched, by read or write, are listed, once per address and in order
  // of first access. The filter relies on "SMI" appearing in the register name.
  for (const auto& a : board.trace()) {
    if (a.space != sim::Space::Mem || a.address < kGpioFirst || a.address >= kGpioEnd) continue;
    if (a.reg.find("SMI") == std::string::npos) continue;
    const bool seen = std::any_of(s.gpio_smi.begin(), s.gpio_smi.end(),
                                  [&](const Summary::Change& c) { return c.address == a.address; });
    if (seen) continue;
    // A register without an initial value in the config is shown as having started at 0; the final
    // value comes from the board, not from this access.
    const auto init = config.pcr_init.find(a.address);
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
    // Only these two services are kept, each with its trace position so it can be placed among the
    // bus accesses.
    if (a.space == sim::Space::Pei && (a.reg == "NotifyPpi" || a.reg == "GetBootMode"))
      s.services.push_back({a.seq, a.reg, a.value});
  }
  s.breaches = board.breaches();
  s.board_events = board.events();
  s.faults = result.faults;
  return s;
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
    // None leaves the switch and shares the final return with any value outside the enum.
    case Summary::Request::None:
      break;
  }
  return "none";
}

}  // namespace tarvik::models
