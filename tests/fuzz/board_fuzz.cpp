// A whole board decoded from the input bytes, booted on the host build.
//
// The board's every setting comes from a fixed place in the input, most as
// a difference from the default board (so that all-zero bytes are the
// default H board with a blank CMOS), and registers hold only what the
// hardware can hold: reserved bits read as zero, the ACPI base is aligned
// and clear of the ports the module uses.
//
// A boot fails on a breach of the board's invariants before any power cut
// (an access outside the module's allowlist is one), an EC command left
// half-sent without the module having timed out on it, a sanitizer report,
// an executor fault, or the interrupt flag or SMI_EN left changed. One input in
// TARVIK_BOARD_IMAGE_EVERY (default 16, chosen by the input's hash so that
// a finding reproduces from its file alone) is booted by the IA32 image too,
// which must make the same trace with the same statuses.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "Executor.h"
#include "FuzzCheck.h"
#include "ImageCompare.h"
#include "Library/PlatformAccessLib.h"
#include "RandomBoard.h"
#include "TarvikPeim/TarvikPeim.h"

namespace {

using tarvik::sim::BoardConfig;

// Takes fields from the front of the input; past its end every field is 0.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : (++at_, 0); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The private configuration registers the module reads or writes: pad 70's
// GPIO SMI enable and status, the DMI lock and I/O and memory mirrors, and
// the register that counts its reads.
constexpr std::uint32_t kPcrRegisters[] = {0xFDAE01A0u, 0xFDAE0180u, 0xFDEF2234u,
                                           0xFDEF2730u, 0xFDEF2734u, 0xFDEF2738u,
                                           0xFDEF273Cu, 0xFDEF2740u, 0xFDC73418u};

// The board controller's logical device of the module, and its registers.
constexpr std::uint8_t kBoardCtlRegisters[] = {0x07, 0x30, 0x60, 0x61, 0x70, 0xF0, 0xF6};

// An EC's busy polls per byte: mostly few, some around the module's limit
// of 50,000 polls, or never ready.
unsigned ec_busy_polls(std::uint8_t code) {
  if (code == 0xFF) return tarvik::sim::kEcNever;
  if (code >= 0xF8) return 49996u + (code - 0xF8u);
  return code;
}

// The ACPI base register: bits 15:7 are the base, bits 2:0 noise. A base
// whose 128 ports would cover one the module drives directly is a board
// that cannot work; it stays unprogrammed instead.
std::uint32_t acpi_base_reg(std::uint32_t raw) {
  std::uint32_t reg = raw & 0xFF87u;
  const std::uint32_t base = reg & 0xFF80u;
  for (const std::uint32_t port : {0x72u, 0x73u, 0xEDu, 0x25Cu, 0x25Fu, 0xCF8u, 0xCFFu}) {
    if (base != 0 && port >= base && port < base + 0x80u) reg &= 0x7u;
  }
  return reg;
}

tarvik::test::RandomBoard decode_board(const std::uint8_t* data, std::size_t size) {
  Fields in(data, size);
  tarvik::test::RandomBoard out;
  BoardConfig& c = out.config;
  const std::uint32_t flags = in.u32();
  auto flag = [flags](unsigned bit) { return (flags >> bit & 1u) != 0; };

  if (flag(0)) c.s3_resume();
  c.lpc_device_id ^= in.u16();
  c.lpc_reg_a4 ^= in.u16();
  c.pm1_sts ^= in.u16();
  c.pm1_cnt ^= in.u16();
  c.boot_mode ^= in.u8();
  // Generic I/O decode: mask in bits 23:18, base in 15:2, enable in bit 0.
  for (std::uint32_t& slot : c.lpc_gen_io) slot = in.u32() & 0x00FCFFFDu;
  c.lpc_gen_mem = in.u32() & 0xFFFF0001u;  // base in 31:16, enable in bit 0
  c.dmi_locked = flag(1);
  c.acpi_base_reg = acpi_base_reg(c.acpi_base_reg ^ in.u32());
  c.smi_en ^= in.u32();
  // With the base unprogrammed no firmware has turned SMIs on: SMI_EN keeps
  // its reset value there.
  if ((c.acpi_base_reg & 0xFF80u) == 0) c.smi_en &= ~1u;

  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t which = in.u8();
    const std::uint32_t value = in.u32();
    if (which != 0) c.pcr_init[kPcrRegisters[(which - 1u) % std::size(kPcrRegisters)]] = value;
  }

  c.ec.busy_polls = ec_busy_polls(in.u8());
  const std::uint8_t stuck = in.u8() ^ 0xFF;
  c.ec.stuck_after_bytes = stuck == 0xFF ? tarvik::sim::kEcNever : stuck;
  c.ec.status_other_bits = in.u8() & ~0x02u;
  c.ec.ram_fill ^= in.u8();
  c.ec.present = !flag(5);

  const std::uint16_t block_base = in.u16() & 0xFFFCu;
  const std::uint8_t block_length = in.u8();
  const std::uint8_t block_fill = in.u8();
  if (flag(6)) {
    c.lpc_regs = BoardConfig::LpcRegisterBlock{
        block_base, static_cast<std::uint16_t>(1u + block_length % 64), block_fill};
  }

  const std::uint8_t ctl_present = in.u8();
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t device = in.u8() ^ 0x0F;
    const std::uint8_t reg = kBoardCtlRegisters[in.u8() % std::size(kBoardCtlRegisters)];
    const std::uint8_t value = in.u8();
    if ((ctl_present >> i & 1u) != 0) c.board_ctl_init[{device, reg}] = value;
  }

  c.interrupts_enabled = !flag(2);
  // A failing service answers with an error status, never with a warning.
  const std::uint32_t boot_mode_status = in.u32() | 0x80000000u;
  const std::uint32_t notify_status = in.u32() | 0x80000000u;
  if (flag(3)) c.get_boot_mode_fails = boot_mode_status;
  if (flag(4)) c.notify_ppi_fails = notify_status;
  c.unclaimed_io_value ^= in.u32();
  c.unclaimed_mem_value ^= in.u32();
  const std::uint16_t cut = in.u16();
  if (flag(7)) c.cut_after = 1u + cut;
  c.cmos_upper_bank_present = !flag(9);
  c.ecam_present = !flag(10);
  c.pcr_present = !flag(11);

  out.plan.memory_installs = (in.u8() + 1u) % 4;  // 0: once
  out.plan.entry_services_differ = flag(8);

  out.cmos =
      flag(12) ? tarvik::sim::CmosContents::valid_defaults() : tarvik::sim::CmosContents::blank();
  for (unsigned cell = 0x80; cell < 0x100; ++cell) out.cmos.bytes[cell] ^= in.u8();
  return out;
}

// True when, between the trace entry `seq` (a command byte the EC took while
// another command was open) and the EC's byte before it, the module waited
// out its whole bound: EC_WAIT_POLL_LIMIT status reads in a row, each with
// the input buffer full, only the delay writes between them.
bool module_timed_out_before(const tarvik::sim::Trace& trace, std::uint64_t seq) {
  using tarvik::sim::Dir;
  using tarvik::sim::Space;
  std::uint64_t run = 0;
  for (std::uint64_t i = seq - 1; i-- > 0;) {
    const tarvik::sim::Access& a = trace[i];
    if (a.space != Space::Io) {
      run = 0;
      continue;
    }
    if (a.dir == Dir::Write && (a.address == EC_DATA_PORT || a.address == EC_COMMAND_PORT))
      return false;
    if (a.dir == Dir::Read && a.address == EC_COMMAND_PORT && (a.value & EC_STATUS_INPUT_FULL)) {
      if (++run >= EC_WAIT_POLL_LIMIT) return true;
    } else if (!(a.dir == Dir::Write && a.address == IO_DELAY_PORT)) {
      run = 0;
    }
  }
  return false;
}

void check_invariants(const char* executor, const tarvik::test::RandomBoard& rb,
                      const tarvik::sim::Board& board, const tarvik::sim::BootResult& result) {
  using tarvik::fuzz::property_failed;
  const std::string board_text = std::string(" (") + executor + ")\n" + rb.describe();
  if (!result.ok()) property_failed("executor fault: " + result.faults.front() + board_text);
  // Nothing runs after a power cut on a real board; what the model finds
  // after it means nothing.
  for (const tarvik::sim::Breach& b : board.breaches()) {
    if (rb.config.cut_after && b.seq > *rb.config.cut_after) continue;
    property_failed("breach at #" + std::to_string(b.seq) + ": " + b.kind + ": " + b.detail +
                    board_text);
  }
  // The EC drops a half-sent command when the next command byte comes, which
  // is how a module recovers from an EC that outlasted its wait; nothing but
  // such a timeout may leave a command half-sent.
  for (const tarvik::sim::BoardEvent& e : board.events()) {
    if (rb.config.cut_after && e.seq > *rb.config.cut_after) continue;
    if (e.kind == "ec-command-abandoned" && !module_timed_out_before(board.trace(), e.seq))
      property_failed("at #" + std::to_string(e.seq) + ": " + e.detail +
                      " without the module having timed out on it" + board_text);
  }
  if (board.interrupt_flag() != rb.config.interrupts_enabled)
    property_failed("interrupt flag not restored" + board_text);
  if (!rb.config.cut_after && board.smi_en() != rb.config.smi_en)
    property_failed("SMI_EN not restored: " + tarvik::sim::hex(board.smi_en(), 8) + board_text);
}

unsigned image_stride() {
  static const unsigned stride = [] {
    const char* text = std::getenv("TARVIK_BOARD_IMAGE_EVERY");
    const unsigned long n = text != nullptr ? std::strtoul(text, nullptr, 0) : 16;
    return n == 0 ? 16u : static_cast<unsigned>(n);
  }();
  return stride;
}

std::uint32_t input_hash(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik;
  const test::RandomBoard rb = decode_board(data, size);
  sim::Board native(rb.config, rb.cmos);
  const sim::BootResult native_result = sim::make_native_executor()->boot(native, rb.plan);
  check_invariants("native", rb, native, native_result);

  if (input_hash(data, size) % image_stride() != 0) return 0;
  sim::ImageOptions shadowed;
  shadowed.writable = true;
  sim::Board image(rb.config, rb.cmos);
  const sim::BootResult image_result = sim::make_image_executor(shadowed)->boot(image, rb.plan);
  check_invariants("image", rb, image, image_result);
  const ::testing::AssertionResult same = test::same_trace(native.trace(), image.trace());
  if (!same) fuzz::property_failed(std::string("image and host build differ: ") + same.message());
  if (image_result.entry_status != native_result.entry_status ||
      image_result.callback_statuses != native_result.callback_statuses)
    fuzz::property_failed("image and host build return other statuses\n" + rb.describe());
  return 0;
}
