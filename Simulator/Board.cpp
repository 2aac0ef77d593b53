// The board: its devices and which of them takes each I/O and memory cycle
// (the LPC bridge's decode windows decide for the LPC devices), the trace
// every cycle goes into, the CPU state the module touches, the PEI
// Foundation's services, and the presets of the board's settings.
#include "Board.h"

#include "devices/BoardController.h"
#include "devices/DelayPort.h"
#include "devices/EmbeddedController.h"
#include "devices/LpcMemoryWindow.h"
#include "devices/LpcRegisterDevice.h"
#include "devices/PciConfig.h"
#include "devices/PcrWindow.h"
#include "devices/PmBlock.h"
#include "devices/RtcUpperBank.h"

namespace tarvik::sim {
namespace {

constexpr std::uint32_t kEcamBase = 0xE0000000u;
constexpr std::uint32_t kEcamEnd = 0xF0000000u;
constexpr std::uint32_t kPcrBase = 0xFD000000u;
constexpr std::uint32_t kPcrEnd = 0xFE000000u;
constexpr std::uint32_t kLpcBridge = 0xE00F8000u;  // bus 0, device 31, function 0

constexpr std::uint32_t kEfiSuccess = 0;
constexpr std::uint32_t kEfiInvalidParameter = 0x80000002u;
constexpr std::uint32_t kNotifyCallback = 0x00000020u;
constexpr std::uint32_t kNotifyDispatch = 0x00000040u;
constexpr std::uint32_t kTerminateList = 0x80000000u;

// A generic I/O decode register covers a port when enabled and when the
// port matches its base and mask.
bool io_window_covers(std::uint32_t reg, std::uint16_t port) {
  return (reg & 1) != 0 && gen_io_matches(reg, port);
}

// The board's own names for the trace, kept from the first boot on.
struct BoardNames {
  Name unclaimed{"unclaimed"};
  Name lpc{"lpc"};
  Name cpu{"cpu"};
  Name pei{"pei"};
  Name pushfd{"pushfd"};
  Name cli{"cli"};
  Name sti{"sti"};
  Name sidt{"sidt"};
  Name notify_ppi{"NotifyPpi"};
  Name get_boot_mode{"GetBootMode"};
  Name memory_installed{"permanent memory installed"};
  Name entry_returned{"entry point returned"};
  Name callback_returned{"callback returned"};
};

const BoardNames& names() {
  static const BoardNames kept;
  return kept;
}

}  // namespace

bool gen_io_matches(std::uint32_t reg, std::uint16_t port) {
  const std::uint32_t ignored = (reg >> 16) & 0xFC;
  const std::uint32_t care = 0xFFFC & ~ignored;
  return (port & care) == (reg & care);
}

CmosContents CmosContents::valid_defaults() {
  CmosContents cmos;
  cmos.bytes[0xE8] = 0x01;
  cmos.bytes[0xE9] = 0x3F;
  cmos.bytes[0xEC] = 0x01;
  cmos.bytes[0xF8] = 0xA5;
  return cmos;
}

BoardConfig BoardConfig::h_pch() { return BoardConfig{}; }

BoardConfig BoardConfig::lp_pch() {
  BoardConfig config;
  config.lpc_device_id = 0x9D48;
  return config;
}

BoardConfig& BoardConfig::s3_resume() {
  pm1_sts = 0x8000;  // WAK_STS
  pm1_cnt = 0x1400;  // SLP_TYP = 5 (S3)
  boot_mode = 0x11;  // BOOT_ON_S3_RESUME
  return *this;
}

std::array<std::uint8_t, 16> permanent_memory_ppi_guid() {
  // f894643d-c449-42d1-8ea8-85bdd8c65bde
  return {0x3d, 0x64, 0x94, 0xf8, 0x49, 0xc4, 0xd1, 0x42,
          0x8e, 0xa8, 0x85, 0xbd, 0xd8, 0xc6, 0x5b, 0xde};
}

struct Board::Devices {
  Devices(Board& board, const BoardConfig& config, CmosContents cmos)
      : rtc(cmos),
        pci(config),
        legacy(pci),
        pm(config),
        pcr(config),
        ec(board, config.ec),
        board_ctl(config),
        lpc_regs(config) {}
  RtcUpperBank rtc;
  DelayPort delay;
  PciConfigSpace pci;
  PciLegacyPorts legacy;
  PmBlock pm;
  PcrWindow pcr;
  EmbeddedController ec;
  BoardController board_ctl;
  LpcMemoryWindow lpc_mem;
  LpcRegisterDevice lpc_regs;
};

namespace {

// Room for a whole ordinary boot, so that recording never moves the trace.
constexpr std::size_t kTraceReserve = 512;

// The storage of the largest trace a board on this thread has given back.
// Boards come and go by the thousand in tests and benchmarks; a long boot
// (a stuck EC: hundreds of thousands of entries) would otherwise fetch fresh
// pages from the system and grow its trace step by step every time.
thread_local Trace t_spare_trace;

}  // namespace

Board::Board(BoardConfig config, CmosContents cmos)
    : config_(std::move(config)),
      interrupts_(config_.interrupts_enabled),
      devices_(std::make_unique<Devices>(*this, config_, cmos)) {
  trace_.swap(t_spare_trace);
  trace_.clear();
  trace_.reserve(kTraceReserve);
}

Board::~Board() {
  trace_.clear();
  if (trace_.capacity() > t_spare_trace.capacity()) trace_.swap(t_spare_trace);
}

const CmosContents& Board::cmos() const { return devices_->rtc.contents(); }
const EcState& Board::ec() const { return devices_->ec.state(); }
std::uint8_t Board::board_ctl_reg(std::uint8_t device, std::uint8_t reg) const {
  return devices_->board_ctl.reg(device, reg);
}
std::uint8_t Board::board_ctl_selected_device() const { return devices_->board_ctl.selected(); }
std::uint32_t Board::pci_config32(unsigned function, unsigned reg) const {
  return devices_->pci.peek32(function, reg);
}
std::uint32_t Board::pcr32(std::uint32_t address) const {
  return devices_->pcr.peek32(address - kPcrBase);
}
std::uint64_t Board::pcr_trailing_reads() const { return devices_->pcr.trailing_reads(); }
std::uint16_t Board::acpi_base() const {
  return static_cast<std::uint16_t>(devices_->pci.peek32(2, 0x40) & 0xFFF8);
}
std::uint32_t Board::smi_en() const { return devices_->pm.smi_en(); }

bool Board::power_is_cut() const {
  return config_.cut_after.has_value() && trace_.size() >= *config_.cut_after;
}

// Asked before the next access is recorded: that access gets sequence number
// trace_.size() + 1, and every access after N is past the cut.
bool Board::writes_dropped() const {
  return config_.cut_after.has_value() && trace_.size() >= *config_.cut_after;
}

bool Board::lpc_decodes_io(std::uint16_t port) const {
  for (unsigned i = 0; i < 4; ++i) {
    if (io_window_covers(devices_->pci.peek32(0, 0x84 + 4 * i), port)) return true;
  }
  return false;
}

bool Board::lpc_decodes_mem(std::uint32_t address) const {
  const std::uint32_t reg = devices_->pci.peek32(0, 0x98);
  return (reg & 1) != 0 && (address & 0xFFFF0000u) == (reg & 0xFFFF0000u);
}

// A cycle no device takes is still "lpc" when the bridge forwarded it.
Board::Route Board::route_io(std::uint16_t port) {
  Devices& d = *devices_;
  if (config_.cmos_upper_bank_present && (port == 0x72 || port == 0x73))
    return {&d.rtc, port - 0x72u};
  if (port == 0xED) return {&d.delay, 0};
  if (port >= 0xCF8 && port <= 0xCFF) return {&d.legacy, port - 0xCF8u};
  const std::uint16_t base = acpi_base();
  if (base != 0 && port >= base && port < base + 0x80u) return {&d.pm, port - std::uint32_t{base}};
  if (lpc_decodes_io(port)) {
    if (config_.ec.present && (port == 0x25C || port == 0x25D)) return {&d.ec, port - 0x25Cu};
    if (port == 0x25E || port == 0x25F) return {&d.board_ctl, port - 0x25Eu};
    if (d.lpc_regs.claims(port)) return {&d.lpc_regs, port - std::uint32_t{d.lpc_regs.base()}};
    return {nullptr, 0, &names().lpc};
  }
  return {};
}

Board::Route Board::route_mem(std::uint32_t address) {
  Devices& d = *devices_;
  if (config_.ecam_present && address >= kEcamBase && address < kEcamEnd)
    return {&d.pci, address - kEcamBase};
  if (config_.pcr_present && address >= kPcrBase && address < kPcrEnd)
    return {&d.pcr, address - kPcrBase};
  if (lpc_decodes_mem(address)) return {&d.lpc_mem, address & 0xFFFF};
  return {};
}

Access& Board::record(Space space, Dir dir, unsigned width, std::uint32_t address,
                      std::uint32_t value, const Name& device) {
  static const Name kNoRegister;
  trace_.push_back(Access{trace_.size() + 1, space, dir, static_cast<std::uint8_t>(width), address,
                          value, device, kNoRegister, false});
  return trace_.back();
}

void Board::record_event(Space space, std::uint32_t value, const Name& device, const Name& what) {
  record(space, Dir::Event, 0, 0, value, device).reg = what;
}

void Board::breach(const std::string& kind, const std::string& detail) {
  breaches_.push_back({trace_.size(), kind, detail});
}

void Board::event(const std::string& kind, const std::string& detail) {
  events_.push_back({trace_.size(), kind, detail});
}

void Board::report_fault(const std::string& kind, const std::string& detail) {
  breach(kind, detail);
}

// The ports and addresses this module is meant to touch, with their widths.
void Board::check_allowed(const Access& a) {
  bool allowed = false;
  if (a.space == Space::Io) {
    const std::uint32_t port = a.address;
    allowed = (a.width == 8 && (port == 0x72 || port == 0x73 || port == 0xED)) ||
              (a.width == 8 && port >= 0x25C && port <= 0x25F) ||
              (a.width == 32 && port == 0xCF8 && a.dir == Dir::Write) ||
              (port == 0xCFC && a.dir == Dir::Read && (a.width == 16 || a.width == 32));
    if (!allowed) {
      const std::uint16_t base = acpi_base();
      allowed = (base != 0 && a.width == 16 && (port == base || port == base + 4u)) ||
                (base != 0 && a.width == 32 && port == base + 0x30u);
    }
  } else {
    const std::uint32_t addr = a.address;
    const bool gen_io = addr >= kLpcBridge + 0x84 && addr <= kLpcBridge + 0x90 && (addr & 3) == 0;
    allowed =
        (a.width == 16 && addr == kLpcBridge + 0x02 && a.dir == Dir::Read) ||
        (a.width == 32 && (gen_io || addr == kLpcBridge + 0x98)) ||
        (a.width == 32 && (addr == 0xFDEF2234u || addr == 0xFDEF2740u ||
                           (addr >= 0xFDEF2730u && addr <= 0xFDEF273Cu && (addr & 3) == 0))) ||
        (a.width == 32 && addr == 0xFDC73418u && a.dir == Dir::Read) ||
        (a.width == 32 && (addr == 0xFDAE01A0u || addr == 0xFDAE0180u));
  }
  if (!allowed) {
    breach("outside-allowlist", std::string(to_string(a.space)) + " " +
                                    (a.dir == Dir::Read ? "read" : "write") +
                                    std::to_string(a.width) + " at " + hex(a.address, 8));
  }
}

// One bus cycle: recorded first, so that a device sees its own sequence
// number, then delivered to the device that claims it, then checked. The
// device names its register straight into the trace entry.
std::uint32_t Board::bus_read(Space space, std::uint32_t address, unsigned width, Route route,
                              std::uint32_t unclaimed_value) {
  const Name& device = route.device != nullptr      ? route.device->name()
                       : route.unclaimed != nullptr ? *route.unclaimed
                                                    : names().unclaimed;
  const std::size_t at = record(space, Dir::Read, width, address, 0, device).seq - 1;
  std::uint32_t value = unclaimed_value;
  // A device may record a breach, never a trace entry: the entry stays put.
  if (route.device != nullptr) value = route.device->read(route.offset, width, trace_[at].reg);
  value &= width_mask(width);
  Access& done = trace_[at];
  done.value = value;
  if (responder_ != nullptr) {
    if (auto answer = responder_->on_read(done)) done.value = value = *answer & width_mask(width);
  }
  check_allowed(done);
  return value;
}

void Board::bus_write(Space space, std::uint32_t address, unsigned width, std::uint32_t value,
                      Route route) {
  value &= width_mask(width);
  const bool dropped = writes_dropped();
  const Name& device = route.device != nullptr      ? route.device->name()
                       : route.unclaimed != nullptr ? *route.unclaimed
                                                    : names().unclaimed;
  const std::size_t at = record(space, Dir::Write, width, address, value, device).seq - 1;
  trace_[at].dropped = dropped;
  if (route.device != nullptr && !dropped)
    route.device->write(route.offset, width, value, trace_[at].reg);
  Access& done = trace_[at];
  if (responder_ != nullptr) responder_->on_write(done);
  check_allowed(done);
}

std::uint32_t Board::io_read(std::uint16_t port, unsigned width) {
  return bus_read(Space::Io, port, width, route_io(port), config_.unclaimed_io_value);
}

void Board::io_write(std::uint16_t port, unsigned width, std::uint32_t value) {
  const Route route = route_io(port);
  // The EC notes, for each byte, whether interrupts and SMIs were held off.
  if (route.device == &devices_->ec)
    devices_->ec.set_guards(interrupts_, (devices_->pm.smi_en() & 1) != 0);
  bus_write(Space::Io, port, width, value, route);
}

std::uint32_t Board::mem_read(std::uint32_t address, unsigned width) {
  return bus_read(Space::Mem, address, width, route_mem(address), config_.unclaimed_mem_value);
}

void Board::mem_write(std::uint32_t address, unsigned width, std::uint32_t value) {
  bus_write(Space::Mem, address, width, value, route_mem(address));
}

std::uint32_t Board::read_eflags() {
  // Only the interrupt flag is modelled; the arithmetic flags belong to the
  // code that runs, not to the board.
  const std::uint32_t flags = interrupts_ ? 0x202u : 0x002u;
  record_event(Space::Cpu, flags & 0x200u, names().cpu, names().pushfd);
  return flags;
}

void Board::disable_interrupts() {
  interrupts_ = false;
  record_event(Space::Cpu, 0, names().cpu, names().cli);
}

void Board::enable_interrupts() {
  interrupts_ = true;
  record_event(Space::Cpu, 0x200, names().cpu, names().sti);
}

void Board::set_idtr(std::uint16_t limit, std::uint64_t base) {
  idt_limit_ = limit;
  idt_base_ = base;
}

std::pair<std::uint16_t, std::uint64_t> Board::read_idtr() {
  record_event(Space::Cpu, idt_limit_, names().cpu, names().sidt);
  return {idt_limit_, idt_base_};
}

std::uint32_t Board::pei_notify_ppi(const std::vector<NotifyDescriptorView>& list) {
  std::uint32_t status = kEfiSuccess;
  if (config_.notify_ppi_fails) {
    status = *config_.notify_ppi_fails;
  } else {
    // A list ends with the descriptor that carries the terminate flag; each
    // one must be a notification with a callback.
    bool terminated = !list.empty() && (list.back().flags & kTerminateList) != 0;
    bool valid = terminated;
    for (const auto& d : list) {
      if ((d.flags & (kNotifyCallback | kNotifyDispatch)) == 0 || d.notify == 0) valid = false;
    }
    if (!valid) {
      status = kEfiInvalidParameter;
      breach("pei-bad-notify-list", "NotifyPpi refused a malformed notify list");
    } else {
      for (const auto& d : list) registrations_.push_back({d.flags, d.guid, d.notify, d.address});
    }
  }
  record_event(Space::Pei, status, names().pei, names().notify_ppi);
  return status;
}

std::uint32_t Board::pei_get_boot_mode(std::uint32_t& mode) {
  std::uint32_t status = kEfiSuccess;
  if (config_.get_boot_mode_fails) {
    status = *config_.get_boot_mode_fails;
  } else {
    mode = config_.boot_mode;
  }
  record_event(Space::Pei, status, names().pei, names().get_boot_mode);
  return status;
}

void Board::record_memory_installed() {
  record_event(Space::Pei, 0, names().pei, names().memory_installed);
}

void Board::record_entry_return(std::uint32_t status) {
  record_event(Space::Pei, status, names().pei, names().entry_returned);
}

void Board::record_callback_return(std::uint32_t status) {
  record_event(Space::Pei, status, names().pei, names().callback_returned);
}

std::vector<NotifyRegistration> Board::memory_installed_callbacks() const {
  std::vector<NotifyRegistration> out;
  for (const auto& r : registrations_) {
    if (r.guid == permanent_memory_ppi_guid()) out.push_back(r);
  }
  return out;
}

}  // namespace tarvik::sim
