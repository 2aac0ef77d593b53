/*
 * Turns a 64-bit seed into a simulated board, its CMOS contents and a boot plan, from weighted
 * mixes of chosen and random values. random_board owns one Draw and passes it by reference to the
 * helpers, so they share one generator and each draw moves the state for the draws after it.
 * Adding, removing or reordering a draw therefore changes later settings for seeds already noted
 * down. Some settings are drawn broadly and then overridden, so the order of statements matters
 * too. describe turns the finished board into text for a failing case.
 */
#include "RandomBoard.h"

#include <cstdio>
#include <initializer_list>
#include <random>

namespace tarvik::test {
namespace {

// std::mt19937_64 is specified bit for bit, so a seed means the same board
// everywhere; the draws below use only its raw output for the same reason.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t bits32() { return static_cast<std::uint32_t>(rng_()); }
  // The remainder is taken of the full 64-bit output and only then narrowed. n is the divisor, so
  // it must not be zero.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  // Uses one generator output whatever the percentage; 0 never holds and 100 always does.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    // The list must not be empty. Repeating a value raises its weight: 0x11 stands twice among the
    // seven boot modes, so it comes up in 2 draws of 7.
    return *(values.begin() + below(static_cast<std::uint32_t>(values.size())));
  }

 private:
  std::mt19937_64 rng_;
};

// 32-bit EFI_STATUS errors, which have the top bit set. Callers index this with below(4), so the
// length and that bound must change together.
constexpr std::uint32_t kEfiErrors[] = {0x80000002u, 0x80000003u, 0x80000009u, 0x8000000Eu};

std::uint16_t device_id(Draw& d) {
  switch (d.below(4)) {
    case 0:  // the H and LP parts, and the gaps between them
      return d.pick<std::uint16_t>({0xA140, 0xA143, 0xA14C, 0xA14E, 0xA150, 0xA151, 0xA13F});
    case 1:
      return d.pick<std::uint16_t>(
          {0x9D40, 0x9D43, 0x9D44, 0x9D45, 0x9D46, 0x9D47, 0x9D48, 0x9D49});
    case 2:
      return d.pick<std::uint16_t>({0xFFFF, 0x0000, 0x8C4E, 0xA2C5});
    default:
      // Any 16-bit value, which may by chance equal one of the listed IDs.
      return static_cast<std::uint16_t>(d.bits32());
  }
}

// A generic I/O decode register: empty, some other device's window, or a
// window near or over the board's block at 0x240..0x25F.
std::uint32_t io_slot(Draw& d) {
  switch (d.below(5)) {
    case 0:
    case 1:
      return 0;
    case 2: {
      // The register holds an address, a mask from bit 16 up and an enable bit. Base 0x240, mask
      // 0x1C and the enable bit give 0x001C0241, the value the boot scenarios expect for the
      // board's own window.
      const std::uint32_t base =
          d.pick<std::uint32_t>({0x200, 0x220, 0x240, 0x244, 0x250, 0x25C, 0x260, 0x280, 0x2E0});
      const std::uint32_t mask = d.pick<std::uint32_t>({0x00, 0x04, 0x0C, 0x1C, 0x3C, 0x7C, 0xFC});
      return (mask << 16) | base | (d.chance(80) ? 1u : 0u);
    }
    default:
      return (d.bits32() & 0x00FCFFFCu) | (d.chance(70) ? 1u : 0u);
  }
}

std::uint32_t acpi_base_reg(Draw& d) {
  // The low three bits are not part of the base. Readers mask with 0xFFF8, so 0x1805 still means
  // base 0x1800.
  const std::uint32_t noise = d.bits32() & 0x7;
  switch (d.below(6)) {
    case 0:
      return noise;  // never programmed
    case 1:
    case 2:
      return 0x1800 | noise;
    default:
      // Anywhere a firmware might put it, clear of the ports the module uses.
      return (d.pick<std::uint32_t>({0x0400, 0x0500, 0x0800, 0x1000, 0x2000, 0xF800, 0xFF80}) |
              noise);
  }
}

sim::CmosContents cmos_contents(Draw& d) {
  sim::CmosContents cmos;
  switch (d.below(3)) {
    case 0:
      cmos = sim::CmosContents::blank();
      break;
    case 1:
      cmos = sim::CmosContents::valid_defaults();
      break;
    default:
      // Only the upper 128 bytes are random; the lower ones keep what CmosContents starts with.
      for (unsigned i = 0x80; i < 0x100; ++i) cmos.bytes[i] = static_cast<std::uint8_t>(d.bits32());
      break;
  }
  // These overlays apply in order, so a bad signature replaces a good one: this line's 0xA5
  // survives in 0.50 x 0.85 = 42.5% of draws. 0xA4, 0xA7 and 0x25 are each a single bit away from
  // it.
  if (d.chance(50)) cmos.bytes[0xF8] = 0xA5;
  if (d.chance(15)) cmos.bytes[0xF8] = d.pick<std::uint8_t>({0x00, 0xA4, 0xA7, 0x25, 0xFF});
  // Flips the request bit alone and keeps the other seven bits.
  if (d.chance(50)) cmos.bytes[0xF1] = static_cast<std::uint8_t>(cmos.bytes[0xF1] ^ 1);
  return cmos;
}

}  // namespace

RandomBoard random_board(std::uint64_t seed) {
  Draw d(seed);
  RandomBoard out;
  out.seed = seed;
  sim::BoardConfig& c = out.config;

  c.lpc_device_id = device_id(d);
  c.lpc_reg_a4 =
      static_cast<std::uint16_t>(d.chance(50) ? d.bits32() : d.pick<std::uint32_t>({0, 2}));
  c.pm1_sts = static_cast<std::uint16_t>(d.chance(50) ? 0x8000 : d.bits32());
  // below(8) << 10 fills the three-bit ACPI sleep type field, bits 10 to 12; a draw of 5 gives
  // 0x1400.
  c.pm1_cnt = static_cast<std::uint16_t>(d.chance(50) ? (d.below(8) << 10) : d.bits32());
  c.boot_mode = d.pick<std::uint32_t>({0x00, 0x11, 0x11, 0x01, 0x10, 0x12, 0x20});
  // Comes after the draws of the power registers and the boot mode, so they cannot overwrite what
  // it sets.
  if (d.chance(30)) c.s3_resume();

  // A slot has two ways to be empty: 0.60 + 0.40 x 2/5 = 0.76. About a third of the boards thus
  // start with four free slots.
  for (std::uint32_t& slot : c.lpc_gen_io) slot = d.chance(60) ? 0 : io_slot(d);
  if (d.chance(25)) c.lpc_gen_mem = (d.bits32() & 0xFFFF0000u) | (d.chance(70) ? 1u : 0u);
  c.dmi_locked = d.chance(3);
  c.acpi_base_reg = acpi_base_reg(d);
  c.smi_en = d.chance(50) ? d.bits32() : d.pick<std::uint32_t>({0x0, 0x1, 0x2, 0x3, 0x2033});
  // Firmware that turned SMIs on has programmed the ACPI base first: with
  // the base unprogrammed the register keeps its reset value, SMIs off.
  if ((c.acpi_base_reg & 0xFFF8) == 0) c.smi_en &= ~1u;

  // The GPIO SMI registers of pad 70 and the DMI mirrors start with noise.
  if (d.chance(60)) c.pcr_init[0xFDAE01A0u] = d.bits32();
  if (d.chance(60)) c.pcr_init[0xFDAE0180u] = d.bits32();
  for (std::uint32_t reg = 0xFDEF2730u; reg <= 0xFDEF2740u; reg += 4) {
    if (d.chance(15)) c.pcr_init[reg] = d.bits32();
  }

  // Most ECs answer at once; the slow and stuck ones cost many polls each.
  c.ec.busy_polls = d.pick<unsigned>({0, 0, 0, 1, 2, 5, 17});
  if (d.chance(2)) c.ec.busy_polls = sim::kEcNever;
  c.ec.present = !d.chance(2);
  if (d.chance(3)) c.ec.stuck_after_bytes = d.below(6);  // hangs in mid-command
  // Bit 1 is kept out of the noise. In the usual EC status layout it is the input-buffer-full
  // flag, and how long the EC stays busy is drawn separately above.
  if (d.chance(30)) c.ec.status_other_bits = static_cast<std::uint8_t>(d.bits32() & ~0x02u);
  if (d.chance(10)) {
    c.lpc_regs = sim::BoardConfig::LpcRegisterBlock{d.pick<std::uint16_t>({0x0280, 0x02E0, 0x0300}),
                                                    0x20, static_cast<std::uint8_t>(d.bits32())};
  }
  // The random byte is drawn before pick chooses, so two outputs are used even when 0xFF or 0x00
  // wins.
  c.ec.ram_fill = static_cast<std::uint8_t>(d.pick<std::uint32_t>({0xFF, 0x00, d.bits32() & 0xFF}));
  for (unsigned reg : {0x30u, 0x60u, 0x61u, 0xF0u, 0xF6u}) {
    if (d.chance(20))
      c.board_ctl_init[{0x0F, static_cast<std::uint8_t>(reg)}] =
          static_cast<std::uint8_t>(d.bits32());
  }

  c.interrupts_enabled = d.chance(70);
  if (d.chance(10)) c.get_boot_mode_fails = kEfiErrors[d.below(4)];
  if (d.chance(5)) c.notify_ppi_fails = kEfiErrors[d.below(4)];
  if (d.chance(10)) c.unclaimed_mem_value = d.pick<std::uint32_t>({0x00000000u, 0x12345678u});
  // The range is 1 to 300, so a drawn cut is never at 0.
  if (d.chance(5)) c.cut_after = 1 + d.below(300);

  out.cmos = cmos_contents(d);
  out.plan.memory_installs = d.pick<unsigned>({1, 1, 1, 2, 0, 3});
  out.plan.entry_services_differ = d.chance(20);
  return out;
}

std::string RandomBoard::describe() const {
  const sim::BoardConfig& c = config;
  // Bounds one piece of text, not the whole: snprintf cuts a piece that is too long, and the lists
  // further down are appended one line at a time.
  char text[1024];
  // The to_string temporaries live until the end of the full expression, so their c_str() pointers
  // stay valid during the call. Status codes come out in decimal: 0x80000003 reads 2147483651.
  std::snprintf(
      text, sizeof text,
      "seed %llu\n"
      "  device id 0x%04X, reg A4 0x%04X, PM1_STS 0x%04X, PM1_CNT 0x%04X, boot mode 0x%02X\n"
      "  gen io 0x%08X 0x%08X 0x%08X 0x%08X, gen mem 0x%08X, DMI lock %d\n"
      "  ACPI base reg 0x%08X, SMI_EN 0x%08X, interrupts %s\n"
      "  EC busy polls %u, stuck after %u bytes, status bits 0x%02X, present %d, RAM fill 0x%02X\n"
      "  GetBootMode fails %s, NotifyPpi fails %s, unclaimed mem 0x%08X, cut after %s\n"
      "  CMOS 0xF1 0x%02X, 0xF8 0x%02X; memory installs %u, entry services differ %d\n",
      static_cast<unsigned long long>(seed), c.lpc_device_id, c.lpc_reg_a4, c.pm1_sts, c.pm1_cnt,
      c.boot_mode, c.lpc_gen_io[0], c.lpc_gen_io[1], c.lpc_gen_io[2], c.lpc_gen_io[3],
      c.lpc_gen_mem, c.dmi_locked, c.acpi_base_reg, c.smi_en, c.interrupts_enabled ? "on" : "off",
      c.ec.busy_polls, c.ec.stuck_after_bytes, c.ec.status_other_bits, c.ec.present, c.ec.ram_fill,
      c.get_boot_mode_fails ? std::to_string(*c.get_boot_mode_fails).c_str() : "no",
      c.notify_ppi_fails ? std::to_string(*c.notify_ppi_fails).c_str() : "no",
      c.unclaimed_mem_value, c.cut_after ? std::to_string(*c.cut_after).c_str() : "no",
      cmos.bytes[0xF1], cmos.bytes[0xF8], plan.memory_installs, plan.entry_services_differ);
  std::string out(text);
  if (c.lpc_regs) {
    std::snprintf(text, sizeof text, "  LPC register block at 0x%04X, fill 0x%02X\n",
                  c.lpc_regs->base, c.lpc_regs->fill);
    out += text;
  }
  for (const auto& [address, value] : c.pcr_init) {
    std::snprintf(text, sizeof text, "  PCR 0x%08X = 0x%08X\n", address, value);
    out += text;
  }
  for (const auto& [key, value] : c.board_ctl_init) {
    std::snprintf(text, sizeof text, "  board controller LDN 0x%02X reg 0x%02X = 0x%02X\n",
                  key.first, key.second, value);
    out += text;
  }
  return out;
}

}  // namespace tarvik::test
