/*
 * Models the registers behind each range of the simulated board. The board routes a cycle to one
 * device with an offset inside that device's range; the device answers or stores the value and
 * puts the register's name into `reg`, which lands in the trace. Contents, index latches and
 * counters live in the devices, so they carry over from one cycle to the next. The configuration
 * space is shared: the legacy ports translate their cycles into it, and the board peeks at it to
 * decide later routes. The embedded controller also calls back into the board to report breaches
 * and events.
 */
#include "Devices.h"

#include <cstring>

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: devices name every cycle.
struct FixedNames {
  Name rtc{"rtc"};
  Name delay{"delay"};
  Name pci{"pci"};
  Name pci_cf8{"pci-cf8"};
  Name pm{"pm"};
  Name pcr{"pcr"};
  Name ec{"ec"};
  Name board_ctl{"board-ctl"};
  Name lpc_regs{"lpc-regs"};
  Name lpc_mem{"lpc-mem"};
  Name cmos_index{"CMOS index"};
  Name absent_function{"absent function"};
  Name config_address{"config address"};
  Name config_data_disabled{"config data (disabled)"};
  Name ec_data{"EC data"};
  Name ec_status{"EC status"};
  Name ec_command{"EC command"};
  Name config_index{"config index"};
  Name logical_device_select{"logical device select"};
  Name memory{"memory"};
};

// Built on the first call, so a device made during static initialisation in another source file
// still finds the names ready.
const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

// Names that depend on the register's address, made on first use and kept
// per thread.
template <typename Make>
Name cached_name(std::unordered_map<std::uint32_t, Name>& cache, std::uint32_t key, Make make) {
  // The text is built only on a miss, and a hit returns the old name unchecked. The key must
  // therefore hold everything that `make` uses, or two registers would share one name.
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Name(make())).first;
  return it->second;
}

// Width is in bits. Bytes 0x34, 0x12 with width 16 give 0x1234. There is no bounds check here, so
// callers test offset plus width first.
template <typename Bytes>
std::uint32_t load_le(const Bytes& bytes, std::uint32_t offset, unsigned width) {
  std::uint32_t value = 0;
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  for (unsigned i = 0; i < width / 8; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// "CMOS[0x80]" .. "CMOS[0xFF]", made once: the bank is the busiest device.
const Name& cmos_cell_name(std::uint8_t cell) {
  // The array lives until the program ends, so the reference returned below stays valid for the
  // caller.
  static const std::array<Name, 256> names = [] {
    std::array<Name, 256> out;
    for (unsigned i = 0; i < out.size(); ++i) out[i] = "CMOS[" + hex(i, 2) + "]";
    return out;
  }();
  return names[cell];
}

// The inverse of load_le, with the same duty on the caller to check bounds. A 16-bit 0xA143 stored
// at 0x02 puts 0x43 at 0x02 and 0xA1 at 0x03.
template <typename Bytes>
void store_le(Bytes& bytes, std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width / 8; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// ---- RTC ------------------------------------------------------------------

RtcUpperBank::RtcUpperBank(CmosContents contents) : Device(fixed().rtc), cells_(contents) {}

// Offset 0 is the index port and offset 1 the data port. The index reads back as it was written;
// the cell it selects comes from cell().
std::uint32_t RtcUpperBank::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().cmos_index;
    return index_;
  }
  reg = cmos_cell_name(cell());
  return cells_.bytes[cell()];
}

// A data access goes to the cell chosen by the last index write. The index does not advance, so a
// read after a write returns the same cell. Only the low byte of the value counts, whatever the
// width.
void RtcUpperBank::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  if (offset == 0) {
    reg = fixed().cmos_index;
    index_ = static_cast<std::uint8_t>(value);
    return;
  }
  reg = cmos_cell_name(cell());
  cells_.bytes[cell()] = static_cast<std::uint8_t>(value);
}

DelayPort::DelayPort() : Device(fixed().delay) {}

std::uint32_t DelayPort::read(std::uint32_t, unsigned, Name& reg) {
  reg = fixed().delay;
  return 0xFF;
}

void DelayPort::write(std::uint32_t, unsigned, std::uint32_t, Name& reg) { reg = fixed().delay; }

// ---- PCI configuration ----------------------------------------------------

namespace {
constexpr std::uint32_t kDevice31 = 31;

// Masking the low two bits gives an access inside a 32-bit register that register's name: 0x8C and
// 0x8E both become decode 2, since (0x8E - 0x84) / 4 rounds down to 2.
std::string make_pci_reg_name(unsigned function, std::uint32_t reg) {
  if (function == 0) {
    switch (reg & ~3u) {
      case 0x00:
        // Two 16-bit registers share this word, and bit 1 tells them apart. A 32-bit read at 0x00
        // takes the name of the lower one.
        return (reg & 2) ? "LPC device ID" : "LPC vendor ID";
      case 0x84:
      case 0x88:
      case 0x8C:
      case 0x90:
        return "LPC generic I/O decode " + std::to_string((reg - 0x84) / 4);
      case 0x98:
        return "LPC generic memory range";
      case 0xA4:
        return "LPC config 0xA4";
      default:
        break;
    }
  }
  if (function == 2 && (reg & ~3u) == 0x40) return "ACPI base";
  return "00:1f." + std::to_string(function) + " [" + hex(reg, 3) + "]";
}

Name pci_reg_name(unsigned function, std::uint32_t reg) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  // A register number is below 0x1000, so shifting the function by 12 keeps the keys of different
  // functions apart.
  return cached_name(names, function << 12 | reg, [&] { return make_pci_reg_name(function, reg); });
}
}  // namespace

PciConfigSpace::PciConfigSpace(const BoardConfig& config) : Device(fixed().pci) {
  // The registers are filled directly and not through write(), which refuses the identification
  // registers.
  auto& lpc = functions_[slot(0)].bytes;
  store_le(lpc, 0x00, 16, 0x8086);
  store_le(lpc, 0x02, 16, config.lpc_device_id);
  for (unsigned i = 0; i < 4; ++i) store_le(lpc, 0x84 + 4 * i, 32, config.lpc_gen_io[i]);
  store_le(lpc, 0x98, 32, config.lpc_gen_mem);
  store_le(lpc, 0xA4, 16, config.lpc_reg_a4);
  auto& pmc = functions_[slot(2)].bytes;
  store_le(pmc, 0x00, 16, 0x8086);
  store_le(pmc, 0x02, 16, 0xA121);
  store_le(pmc, 0x40, 32, config.acpi_base_reg);
}

// Example: offset 0xFA040 gives bus 0, device 31, function 2, and the caller takes 0x040 as the
// register. A null result means that nothing answers at that address.
PciConfigSpace::Function* PciConfigSpace::find(std::uint32_t offset) {
  // Offset within the memory-mapped range: bus 27:20, device 19:15,
  // function 14:12, register 11:0.
  const std::uint32_t bus = offset >> 20;
  const std::uint32_t device = (offset >> 15) & 31;
  const std::uint32_t function = (offset >> 12) & 7;
  // slot() is negative for a function that is not modelled, so it must be tested before it serves
  // as an array index.
  if (bus != 0 || device != kDevice31 || slot(function) < 0) return nullptr;
  return &functions_[slot(function)];
}

std::uint32_t PciConfigSpace::read(std::uint32_t offset, unsigned width, Name& reg) {
  Function* function = find(offset);
  const std::uint32_t r = offset & 0xFFF;
  // An absent function reads all ones, as on a real PCI bus where no device responds.
  if (function == nullptr) {
    reg = fixed().absent_function;
    return width_mask(width);
  }
  reg = pci_reg_name((offset >> 12) & 7, r);
  // An access that starts inside the function's registers but runs past their end also reads all
  // ones; without this test load_le would read outside the array.
  if (r + width / 8 > function->bytes.size()) return width_mask(width);
  return load_le(function->bytes, r, width);
}

void PciConfigSpace::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  Function* function = find(offset);
  const std::uint32_t r = offset & 0xFFF;
  if (function == nullptr) {
    reg = fixed().absent_function;
    return;
  }
  reg = pci_reg_name((offset >> 12) & 7, r);
  // The identification registers are read-only.
  if (r < 0x04 || r + width / 8 > function->bytes.size()) return;
  // The board looks up the LPC windows and the ACPI base here on each routing decision, so a write
  // to one of them already changes where the next cycle goes.
  store_le(function->bytes, r, width, value);
}

// For the board's own questions: nothing is named or recorded. The register is rounded down to a
// multiple of four, and an unmodelled function gives 0 here, where a bus read gives all ones.
std::uint32_t PciConfigSpace::peek32(unsigned function, unsigned reg) const {
  if (slot(function) < 0) return 0;
  std::uint32_t value = 0;  // little-endian, as the host
  std::memcpy(&value, functions_[slot(function)].bytes.data() + (reg & 0xFFC), sizeof value);
  return value;
}

PciLegacyPorts::PciLegacyPorts(PciConfigSpace& space) : Device(fixed().pci_cf8), space_(space) {}

// Mechanism #1: bit 31 enables, bus 23:16, device 15:11, function 10:8,
// register 7:2. A data cycle with the enable bit clear reads all ones.
std::uint32_t PciLegacyPorts::read(std::uint32_t offset, unsigned width, Name& reg) {
  if (offset < 4) {
    reg = fixed().config_address;
    return address_;
  }
  if ((address_ & 0x80000000u) == 0) {
    reg = fixed().config_data_disabled;
    return width_mask(width);
  }
  // Rebuilds the offset that the memory-mapped range would use, so both paths reach the same
  // bytes. With 0x8000F8A4 latched, a read at 0xCFC (offset 4) becomes 0xF80A4, and one at 0xCFE
  // becomes 0xF80A6. Eight register bits fit in the latch, so only the first 256 bytes of a
  // function can be reached this way.
  const std::uint32_t ecam = ((address_ >> 16) & 0xFF) << 20 | ((address_ >> 11) & 31) << 15 |
                             ((address_ >> 8) & 7) << 12 | (address_ & 0xFC) | (offset - 4);
  return space_.read(ecam, width, reg);
}

void PciLegacyPorts::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  if (offset < 4) {
    reg = fixed().config_address;
    // The address latch takes only a full 32-bit write at 0xCF8. Other writes to these four ports
    // are named in the trace but leave the latch as it was.
    if (offset == 0 && width == 32) address_ = value;
    return;
  }
  if ((address_ & 0x80000000u) == 0) {
    reg = fixed().config_data_disabled;
    return;
  }
  // Same translation as in read(); the two must stay alike, or a value written through 0xCFC would
  // not read back from there.
  const std::uint32_t ecam = ((address_ >> 16) & 0xFF) << 20 | ((address_ >> 11) & 31) << 15 |
                             ((address_ >> 8) & 7) << 12 | (address_ & 0xFC) | (offset - 4);
  space_.write(ecam, width, value, reg);
}

// ---- Power management -----------------------------------------------------

PmBlock::PmBlock(const BoardConfig& config) : Device(fixed().pm) {
  store_le(bytes_, 0x00, 16, config.pm1_sts);
  store_le(bytes_, 0x04, 16, config.pm1_cnt);
  store_le(bytes_, 0x30, 32, config.smi_en);
}

// Does no bounds check of its own; read() makes one before it calls this.
std::uint32_t PmBlock::load(std::uint32_t offset, unsigned width) const {
  return load_le(bytes_, offset, width);
}

namespace {
std::string make_pm_reg_name(std::uint32_t offset) {
  switch (offset) {
    case 0x00:
      return "PM1_STS";
    case 0x04:
      return "PM1_CNT";
    case 0x30:
      return "SMI_EN";
    default:
      return "PM+" + hex(offset, 2);
  }
}

Name pm_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return make_pm_reg_name(offset); });
}
}  // namespace

std::uint32_t PmBlock::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = pm_reg_name(offset);
  // The board's route tests only the first port of a cycle, so a wide access at the end of the
  // range can run past the block. It reads all ones, which the board then cuts to the access
  // width.
  if (offset + width / 8 > bytes_.size()) return 0xFFFFFFFF;
  return load(offset, width);
}

void PmBlock::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = pm_reg_name(offset);
  if (offset + width / 8 > bytes_.size()) return;
  // Plain storage: the written value replaces the old one, status bits included.
  store_le(bytes_, offset, width, value);
}

// ---- Private configuration space ------------------------------------------

namespace {
// Offsets from 0xFD000000, as the board passes them: 0xEF2234 stands for address 0xFDEF2234.
constexpr std::uint32_t kDmiControl = 0xEF2234;
constexpr std::uint32_t kTrailingRead = 0xC73418;

// Bits 23:16 of the offset are the port and bits 15:0 the register. Offset 0xAE01A0 splits into
// port 0xAE and register 0x1A0 and is named "GPIO 0xAE SMI enable 0x1A0". A register of port 0xEF
// that matches none of its cases falls through to the general form at the end.
std::string make_pcr_reg_name(std::uint32_t offset) {
  const std::uint32_t port = offset >> 16;
  const std::uint32_t reg = offset & 0xFFFF;
  if (port == 0xEF) {
    if (reg == 0x2234) return "DMI control";
    if (reg >= 0x2730 && reg <= 0x273C && (reg & 3) == 0)
      return "DMI I/O window mirror " + std::to_string((reg - 0x2730) / 4);
    if (reg == 0x2740) return "DMI memory window mirror";
  }
  if (offset == kTrailingRead) return "trailing read";
  if (port >= 0xAC && port <= 0xAF) {
    std::string name = "GPIO " + hex(port, 2);
    if (reg >= 0x180 && reg < 0x1A0) return name + " SMI status " + hex(reg, 3);
    if (reg >= 0x1A0 && reg < 0x1C0) return name + " SMI enable " + hex(reg, 3);
    return name + " [" + hex(reg, 4) + "]";
  }
  return "PCR " + hex(port, 2) + ":" + hex(reg, 4);
}

Name pcr_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return make_pcr_reg_name(offset); });
}
}  // namespace

// Names a register from its full address without needing a board or a device. The first range
// spans the eight functions of device 31 at 4 KiB each, so 0xE00FA040 is function 2, register
// 0x40, the ACPI base. An address in neither range gives an empty name.
Name pch_memory_register_name(std::uint32_t address) {
  constexpr std::uint32_t kDevice31Config = 0xE00F8000u, kPcrStart = 0xFD000000u;
  if (address >= kDevice31Config && address < kDevice31Config + 0x8000u)
    return pci_reg_name((address >> 12) & 7, address & 0xFFF);
  if (address >= kPcrStart && address < kPcrStart + 0x1000000u)
    return pcr_reg_name(address - kPcrStart);
  return {};
}

PcrWindow::PcrWindow(const BoardConfig& config) : Device(fixed().pcr) {
  // Each initial value is split into four bytes, lowest first, because the map is kept by byte.
  // Addresses are full ones and must not lie below 0xFD000000, or the unsigned subtraction would
  // wrap.
  for (const auto& [address, value] : config.pcr_init) {
    for (unsigned i = 0; i < 4; ++i)
      bytes_[(address - 0xFD000000u) + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // Bit 31 is the top bit of the fourth byte. It is set after the loop so that an initial value
  // for the same register cannot clear it.
  if (config.dmi_locked) bytes_[kDmiControl + 3] |= 0x80;
}

std::uint32_t PcrWindow::peek32(std::uint32_t offset) const {
  std::uint32_t value = 0;
  // A byte that was never set counts as 0. Looking it up with find() keeps a read from adding
  // entries to the map.
  for (unsigned i = 0; i < 4; ++i) {
    auto it = bytes_.find(offset + i);
    if (it != bytes_.end()) value |= std::uint32_t{it->second} << (8 * i);
  }
  return value;
}

std::uint32_t PcrWindow::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = pcr_reg_name(offset);
  // Counts bus reads of exactly this register at full width. The board's own peeks go straight to
  // peek32 and are not counted.
  if (offset == kTrailingRead && width == 32) ++trailing_reads_;
  const std::uint32_t value = peek32(offset);
  // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. For width 16 the
  // mask is 0xFFFF.
  return width == 32 ? value : value & ((1u << width) - 1);
}

void PcrWindow::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = pcr_reg_name(offset);
  for (unsigned i = 0; i < width / 8; ++i)
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---- Embedded controller --------------------------------------------------

namespace {
constexpr std::uint8_t kEcIbf = 0x02;
constexpr std::uint8_t kEcResumeNotice = 0xB2;
constexpr std::uint8_t kEcRamWrite = 0x81;

// How many data bytes complete a command: a RAM write takes the address high byte, the address low
// byte and the value. Unknown commands get 0, but take_byte closes them on arrival, so that 0 is
// never compared with a count.
std::size_t data_bytes_of(std::uint8_t command) {
  switch (command) {
    case kEcResumeNotice:
      return 1;
    case kEcRamWrite:
      return 3;
    default:
      return 0;
  }
}
}  // namespace

EmbeddedController::EmbeddedController(Board& board, const EcConfig& config)
    : Device(fixed().ec), board_(board), config_(config) {}

// The 64 KiB image is built only when somebody asks for it, so a board whose state is never read
// does not pay for it. Writes queued until then are replayed in order, so the last one to an
// address wins; later writes go straight into the image.
const EcState& EmbeddedController::state() const {
  if (state_.ram.empty()) {
    state_.ram.assign(0x10000, config_.ram_fill);
    for (const auto& [address, byte] : ram_writes_) state_.ram[address] = byte;
  }
  return state_;
}

std::uint32_t EmbeddedController::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().ec_data;
    return 0x00;
  }
  reg = fixed().ec_status;
  ++state_.status_reads;
  // IBF is removed from the configured bits, so only the busy and stuck rules below can set it.
  const auto other = static_cast<std::uint8_t>(config_.status_other_bits & ~kEcIbf);
  // With busy_polls = 2, the two status reads after a byte show IBF and the third shows the buffer
  // empty. With stuck_after_bytes = 0 the second condition fails from the start, so even the first
  // read shows IBF.
  if (busy_ == 0 && bytes_taken_ < config_.stuck_after_bytes) return other;
  // A busy count of kEcNever is not counted down, so the buffer stays full for good.
  if (busy_ != 0 && busy_ != kEcNever) --busy_;
  return other | kEcIbf;
}

void EmbeddedController::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  const bool is_command = offset == 1;
  reg = is_command ? fixed().ec_command : fixed().ec_data;
  take_byte(is_command, static_cast<std::uint8_t>(value));
}

void EmbeddedController::take_byte(bool is_command, std::uint8_t byte) {
  // An overrun is reported, yet the byte is still taken and handled below, so one early write does
  // not hide what follows it.
  if (busy_ != 0 || bytes_taken_ >= config_.stuck_after_bytes) {
    board_.breach("ec-ibf-overrun", "byte written while the EC input buffer is full");
  }
  // The countdown starts afresh with each byte, and command and data bytes both count towards the
  // stuck limit. With a limit of 1, the first byte is accepted and the second is an overrun.
  busy_ = config_.busy_polls;
  ++bytes_taken_;

  // Points into the command list, so it must not be used after the push_back below, which may move
  // the elements.
  EcCommand* open = nullptr;
  if (!state_.commands.empty() && !state_.commands.back().complete) open = &state_.commands.back();

  // The command flag marks the byte as a command, and an ACPI-style EC drops
  // whatever command was in progress and starts the new one.
  if (is_command) {
    if (open != nullptr) {
      // The old command stays marked incomplete. Only the newest command can receive data, so
      // bytes that come later cannot reach it.
      open->abandoned = true;
      board_.event("ec-command-abandoned",
                   "EC command " + hex(open->command, 2) + " abandoned after " +
                       std::to_string(open->data.size()) + " of " +
                       std::to_string(data_bytes_of(open->command)) + " data bytes");
    }
    EcCommand command;
    command.command = byte;
    command.known = byte == kEcResumeNotice || byte == kEcRamWrite;
    state_.commands.push_back(command);
    // The length of an unknown command is not known, so it is closed at once. Data bytes sent
    // after it are then reported as having no command.
    if (!command.known) {
      board_.breach("ec-unknown-command", "unknown EC command " + hex(byte, 2));
      state_.commands.back().complete = true;
    }
    if (byte == kEcRamWrite) note_ram_write_byte(byte);
    return;
  }

  if (open == nullptr) {
    board_.breach("ec-data-without-command", "data byte " + hex(byte, 2) + " with no command");
    return;
  }
  open->data.push_back(byte);
  if (open->command == kEcRamWrite) note_ram_write_byte(byte);
  // The command takes effect with its last data byte; one that is cut short changes no RAM and
  // leaves no notice.
  if (open->data.size() == data_bytes_of(open->command)) finish(*open);
}

// An EC RAM write must arrive with interrupts and the global SMI enable off:
// an SMI handler or an interrupt that talks to the EC in between would mix
// its bytes into the command.
void EmbeddedController::note_ram_write_byte(std::uint8_t byte) {
  // The board records a write before it delivers it, so next_seq() - 1 is the number of the write
  // that carries this byte. The two flags are the ones the board hands over through set_guards
  // just before delivery, and describe this byte alone.
  state_.ram_write_bytes.push_back({board_.next_seq() - 1, byte, interrupts_on_, global_smi_on_});
  // Checked for every byte of the command, so one unguarded RAM write can give up to four
  // breaches. When both are on, the text names interrupts only.
  if (interrupts_on_ || global_smi_on_) {
    board_.breach("ec-ram-write-unguarded",
                  std::string("EC RAM write byte with ") +
                      (interrupts_on_ ? "interrupts" : "the global SMI enable") + " on");
  }
}

void EmbeddedController::finish(EcCommand& command) {
  command.complete = true;
  if (command.command == kEcResumeNotice) {
    state_.resume_notices.push_back(command.data[0]);
  } else if (command.command == kEcRamWrite) {
    // The high byte comes first: data 0x12, 0x34, 0x56 stores 0x56 at 0x1234.
    const std::uint16_t address =
        static_cast<std::uint16_t>(command.data[0] << 8 | command.data[1]);
    // An empty image means that state() has not been called yet, so the write joins the queue that
    // state() replays.
    if (state_.ram.empty()) {
      ram_writes_.emplace_back(address, command.data[2]);
    } else {
      state_.ram[address] = command.data[2];
    }
  }
}

// ---- Board controller -----------------------------------------------------

BoardController::BoardController(const BoardConfig& config)
    : Device(fixed().board_ctl), regs_(config.board_ctl_init) {}

Name BoardController::name_of(std::uint8_t index) const {
  // Index 0x07 selects the logical device and means the same under each of them, so its name
  // leaves the device out.
  if (index == 0x07) return fixed().logical_device_select;
  thread_local std::unordered_map<std::uint32_t, Name> names;
  // The same index is a different register in each logical device, so the device is part of the
  // key: device 0x08 with index 0x30 gives 0x830.
  return cached_name(names, std::uint32_t{selected_} << 8 | index,
                     [&] { return "LDN " + hex(selected_, 2) + " reg " + hex(index, 2); });
}

std::uint8_t BoardController::reg(std::uint8_t device, std::uint8_t index) const {
  // A register that was neither configured nor written reads 0, and asking for it does not create
  // it.
  auto it = regs_.find({device, index});
  return it == regs_.end() ? 0x00 : it->second;
}

std::uint32_t BoardController::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().config_index;
    return index_;
  }
  reg = name_of(index_);
  if (index_ == 0x07) return selected_;
  // The parameter `reg` hides the method of that name, hence the explicit `this`.
  return this->reg(selected_, index_);
}

// Reaching a register takes four writes from a fresh start: index 0x07, the device number as data,
// the register's index, then the value. Index and device both stay latched, so later accesses to
// the same device can skip the first two.
void BoardController::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  const auto byte = static_cast<std::uint8_t>(value);
  if (offset == 0) {
    reg = fixed().config_index;
    index_ = byte;
    return;
  }
  reg = name_of(index_);
  // The device number is kept in selected_ and not in the register map, since it belongs to no
  // single logical device.
  if (index_ == 0x07) {
    selected_ = byte;
    return;
  }
  regs_[{selected_, index_}] = byte;
}

// ---- LPC register block ---------------------------------------------------

LpcRegisterDevice::LpcRegisterDevice(const BoardConfig& config) : Device(fixed().lpc_regs) {
  // Without a configured block bytes_ stays empty, and claims() then refuses every port.
  if (!config.lpc_regs) return;
  base_ = config.lpc_regs->base;
  bytes_.assign(config.lpc_regs->length, config.lpc_regs->fill);
}

bool LpcRegisterDevice::claims(std::uint16_t port) const {
  // The end is computed in 32 bits: a block at 0xFFF0 of length 0x20 ends at 0x10010, which would
  // wrap to 0x0010 in 16 bits and leave its ports unclaimed.
  return port >= base_ && std::uint32_t{port} < std::uint32_t{base_} + bytes_.size();
}

// A wide access that runs past the block's end reads all ones there and
// writes nothing there, as on an ISA-style bus.
namespace {
Name lpc_reg_name(std::uint32_t offset) {
  thread_local std::unordered_map<std::uint32_t, Name> names;
  return cached_name(names, offset, [&] { return "reg " + hex(offset, 2); });
}
}  // namespace

std::uint32_t LpcRegisterDevice::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = lpc_reg_name(offset);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    // With a length of 0x20 and zero fill, a 32-bit read at offset 0x1E takes two bytes from the
    // block and two of 0xFF, giving 0xFFFF0000.
    const std::uint32_t byte = offset + i < bytes_.size() ? bytes_[offset + i] : 0xFFu;
    value |= byte << (8 * i);
  }
  return value;
}

void LpcRegisterDevice::write(std::uint32_t offset, unsigned width, std::uint32_t value,
                              Name& reg) {
  reg = lpc_reg_name(offset);
  for (unsigned i = 0; i < width / 8; ++i) {
    // Tested byte by byte, so a write across the end still stores the part that lies inside.
    if (offset + i < bytes_.size())
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// ---- LPC memory window ----------------------------------------------------

LpcMemoryWindow::LpcMemoryWindow() : Device(fixed().lpc_mem) {}

// The board passes only the low 16 address bits, so contents belong to the offset and not to the
// address: after the window is moved, the same bytes appear at its new place.
std::uint32_t LpcMemoryWindow::read(std::uint32_t offset, unsigned width, Name& reg) {
  reg = fixed().memory;
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    // Only bytes that were written are held; the others read 0.
    auto it = bytes_.find(offset + i);
    value |= std::uint32_t{it == bytes_.end() ? std::uint8_t{0} : it->second} << (8 * i);
  }
  return value;
}

void LpcMemoryWindow::write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) {
  reg = fixed().memory;
  for (unsigned i = 0; i < width / 8; ++i)
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace tarvik::sim
