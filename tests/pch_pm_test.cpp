// The ACPI base, the SMI-enable register and the S3-resume decision.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// Bit 31 enables the configuration cycle, device 31 contributes 0xF800, function 2 contributes
// 0x200 and the register is 0x40, which adds up to 0x8000FA40.
constexpr std::uint32_t kAcpiBaseConfig = 0x8000FA40;
// Same encoding for function 0 of device 31, register 0xA4.
constexpr std::uint32_t kConfigA4 = 0x8000F8A4;

// The two port accesses of one uncached base lookup, address first and data second. The value is
// the raw register, before masking, because that is what the bus returns.
std::vector<Expect> base_lookup(std::uint32_t reg_value) {
  return {io_w(32, 0xCF8, kAcpiBaseConfig, "ACPI base address"),
          io_r(32, 0xCFC, reg_value, "ACPI base")};
}

::testing::AssertionResult no_breaches(const Board& board) {
  if (board.breaches().empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& b : board.breaches()) failure << b.kind << ": " << b.detail << "\n";
  return failure;
}

// ---- the ACPI base ----------------------------------------------------------

struct BaseCase {
  // The raw register value, noise bits included, and below it what PmGetAcpiBase must make of it
  // by keeping bits 3-15: 0xABCD0405 gives 0x0400.
  std::uint32_t reg;
  std::uint16_t base;
};

// Bits 0-2 and 16-31 are noise; a base of 0 is stored as "undetermined" and
// read again on the next call.
TEST(PmAcpiBase, MasksTheRegisterAndCachesOnlyANonZeroBase) {
  const BaseCase cases[] = {
      {0x00001800, 0x1800}, {0x00001801, 0x1800}, {0xFFFF1807, 0x1800}, {0xABCD0405, 0x0400},
      {0x0000FFFF, 0xFFF8}, {0x00000007, 0x0000}, {0xFFFF0000, 0x0000}, {0x00000000, 0x0000},
  };
  for (const BaseCase& c : cases) {
    BoardConfig config = BoardConfig::h_pch();
    config.acpi_base_reg = c.reg;
    Board board(config, CmosContents::blank());
    // Constructing this resets the module's caches, so each case starts with a real lookup. It is
    // declared after the board and therefore destroyed before it, while the board it refers to
    // still exists.
    OnBoard on(board);
    EXPECT_EQ(PmGetAcpiBase(), c.base) << std::hex << c.reg;
    // The repeated call is what tells a cached base from an uncached one: the value is the same
    // either way, and only the trace shows whether the register was read again.
    EXPECT_EQ(PmGetAcpiBase(), c.base) << std::hex << c.reg;
    std::vector<Expect> expected = base_lookup(c.reg);
    if (c.base == 0) expected += base_lookup(c.reg);
    EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected)) << std::hex << c.reg;
  }
}

// ---- the SMI-enable register --------------------------------------------------

class PmSmiEnable : public ::testing::Test {
 protected:
  // The default base register masks to 0x1800, which puts the SMI-enable register at 0x1800 + 0x30
  // = 0x1830, the port the tests below expect.
  Board make(std::uint32_t smi_en, std::uint32_t base_reg = 0xFFFF1801) {
    BoardConfig config = BoardConfig::h_pch();
    config.smi_en = smi_en;
    config.acpi_base_reg = base_reg;  // noise in the upper half: base 0x1800
    return Board(config, CmosContents::blank());
  }
};

TEST_F(PmSmiEnable, ClearKeepsOtherBits) {
  struct Case {
    std::uint32_t before, written;
  };
  // The second case has bit 0 clear already and still expects a write, so the clear is an
  // unconditional read, mask and write.
  for (const Case& c : {Case{0x00000003, 0x00000002}, Case{0x00000002, 0x00000002},
                        Case{0xFFFFFFFF, 0xFFFFFFFE}, Case{0x00000001, 0x00000000}}) {
    Board board = make(c.before);
    OnBoard on(board);
    PmClearGlobalSmiEnable();
    std::vector<Expect> expected = base_lookup(0xFFFF1801);
    expected += {io_r(32, 0x1830, c.before, "SMI_EN"), io_w(32, 0x1830, c.written, "SMI_EN")};
    EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected)) << std::hex << c.before;
    EXPECT_EQ(board.smi_en(), c.written);
    EXPECT_TRUE(no_breaches(board));
  }
}

// The EC write saves, clears and restores the register in this order.
TEST_F(PmSmiEnable, SaveRestoreIsBitExact) {
  // The fixed seed gives the same eight register values on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 8; ++n) {
    const std::uint32_t value = rng();
    Board board = make(value);
    OnBoard on(board);
    const UINT32 saved = PmReadSmiEnable();
    PmClearGlobalSmiEnable();
    PmWriteSmiEnable(saved);
    EXPECT_EQ(saved, value);
    EXPECT_EQ(board.smi_en(), value);
    std::vector<Expect> expected = base_lookup(0xFFFF1801);
    // The first read belongs to the save and the second to the clear, which reads the register
    // itself instead of taking the saved value. One lookup in front serves all three calls, since
    // the first one caches the base.
    expected += {io_r(32, 0x1830, value), io_r(32, 0x1830, value), io_w(32, 0x1830, value & ~1u),
                 io_w(32, 0x1830, value)};
    EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
    EXPECT_TRUE(no_breaches(board));
  }
}

// With the base known, only the S3 test's own configuration read reaches
// 0xCF8/0xCFC.
TEST_F(PmSmiEnable, AKnownBaseIsNotLookedUpAgain) {
  Board board = make(0x3);
  OnBoard on(board);
  // This has to follow the OnBoard line, whose constructor resets the caches and would wipe the
  // value.
  mAcpiBase = 0x1800;
  PmWriteSmiEnable(PmReadSmiEnable());
  PmClearGlobalSmiEnable();
  EXPECT_EQ(PmIsS3Resume(), FALSE);
  // PM1_STS is read twice because bit 11 and WAK_STS are tested separately. With both clear the
  // decision ends there, and PM1_CNT is not read.
  EXPECT_TRUE(accesses_are(
      bus_accesses(board.trace()),
      {io_r(32, 0x1830, 3), io_w(32, 0x1830, 3), io_r(32, 0x1830, 3), io_w(32, 0x1830, 2),
       io_w(32, 0xCF8, kConfigA4, "0xA4"), io_r(16, 0xCFC, 0x0000, "0xA4"),
       io_r(16, 0x1800, 0, "PM1_STS"), io_r(16, 0x1800, 0, "PM1_STS")}));
}

// An unprogrammed base would point the block at the legacy DMA ports, and
// one from an absent function (all ones) would wrap the SMI-enable register
// past port 0xFFFF onto the interrupt controller's aliases. Each call looks
// the base up again and then leaves the ports alone.
TEST_F(PmSmiEnable, AnUnusableBaseMakesNoPortAccess) {
  // The first value masks to base 0. The other two mask to 0xFFF8 and 0xFFD0, and adding 0x30
  // gives 0x10028 and 0x10000, both beyond the last port.
  for (std::uint32_t base_reg : {0xFFFF0007u, 0xFFFFFFFFu, 0x0000FFD0u}) {
    Board board = make(0x3, base_reg);
    OnBoard on(board);
    // With no usable port the read reports 0, so a caller cannot tell this case from a register
    // that holds 0.
    EXPECT_EQ(PmReadSmiEnable(), 0u);
    PmWriteSmiEnable(0x12345678);
    PmClearGlobalSmiEnable();
    std::vector<Expect> expected;
    const int lookups = (base_reg & 0xFFF8) == 0 ? 3 : 1;  // a non-zero base is cached
    for (int call = 0; call < lookups; ++call) expected += base_lookup(base_reg);
    EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected)) << std::hex << base_reg;
    EXPECT_TRUE(no_breaches(board)) << std::hex << base_reg;
  }
}

// 0xFFC8 + 0x30 = 0xFFF8, so the 32-bit register ends at port 0xFFFB. The next possible base,
// 0xFFD0, already overflows and is rejected in the test above.
TEST_F(PmSmiEnable, HighestUsableBaseWorks) {
  Board board = make(0x3, 0x0000FFC8);
  OnBoard on(board);
  PmClearGlobalSmiEnable();
  std::vector<Expect> expected = base_lookup(0x0000FFC8);
  expected += {io_r(32, 0xFFF8, 3), io_w(32, 0xFFF8, 2)};
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  EXPECT_EQ(board.smi_en(), 2u);
}

// ---- the S3 decision --------------------------------------------------------

// How far the decision got before it was decided.
enum class ReadsUpTo { ConfigA4, AcpiBase, Pm1Sts, Pm1StsAgain, Pm1Cnt };

// One row gives the raw registers, the expected answer and the last read the decision may make. A
// right answer reached through too many or too few reads still fails.
struct S3Case {
  const char* name;
  std::uint16_t reg_a4;
  std::uint32_t base_reg;
  std::uint16_t pm1_sts, pm1_cnt;
  BOOLEAN expected;
  ReadsUpTo reads;
};

// SLP_TYP is bits 10-12 of PM1_CNT: 0x1400 gives 5, 0x1C00 gives 7, and 0xE3FF gives 0 with all
// the other bits set. Rows that stop early still carry a PM1_CNT of 0x1400, so that only the
// earlier test can make them FALSE.
const S3Case kS3Cases[] = {
    {"0xA4 bit 1 set, nothing else read", 0x0002, 0x1801, 0x8000, 0x1400, FALSE,
     ReadsUpTo::ConfigA4},
    {"0xA4 all ones (absent bridge)", 0xFFFF, 0x1801, 0x8000, 0x1400, FALSE, ReadsUpTo::ConfigA4},
    {"0xA4 other bits do not matter", 0xFFFD, 0x1801, 0x8000, 0x1400, TRUE, ReadsUpTo::Pm1Cnt},
    {"base 0, no PM register read", 0x0000, 0xFFFF0007, 0x8000, 0x1400, FALSE, ReadsUpTo::AcpiBase},
    {"PM1_STS bits 15 and 11", 0x0000, 0x1801, 0x8800, 0x1400, FALSE, ReadsUpTo::Pm1Sts},
    {"PM1_STS bit 11 alone", 0x0000, 0x1801, 0x0800, 0x1400, FALSE, ReadsUpTo::Pm1Sts},
    {"WAK_STS clear with SLP_TYP 5", 0x0000, 0x1801, 0x7700, 0x1400, FALSE, ReadsUpTo::Pm1StsAgain},
    {"WAK_STS alone clear, SLP_TYP 5", 0x0000, 0x1801, 0x77FF, 0x1400, FALSE,
     ReadsUpTo::Pm1StsAgain},
    {"WAK_STS and SLP_TYP 5, resume", 0x0000, 0x1801, 0x8000, 0x1400, TRUE, ReadsUpTo::Pm1Cnt},
    {"SLP_TYP 5, bits 0 and 13 set", 0x0000, 0x1801, 0x8000, 0x3401, TRUE, ReadsUpTo::Pm1Cnt},
    {"other PM1_STS bits ignored", 0x0000, 0x1801, 0xF7FF, 0x1400, TRUE, ReadsUpTo::Pm1Cnt},
    {"SLP_TYP 7", 0x0000, 0x1801, 0x8000, 0x1C00, FALSE, ReadsUpTo::Pm1Cnt},
    {"SLP_TYP 4", 0x0000, 0x1801, 0x8000, 0x1000, FALSE, ReadsUpTo::Pm1Cnt},
    {"SLP_TYP 0", 0x0000, 0x1801, 0x8000, 0xE3FF, FALSE, ReadsUpTo::Pm1Cnt},
    {"masked base with upper noise", 0x0000, 0xA5A50C07, 0x8000, 0x1400, TRUE, ReadsUpTo::Pm1Cnt},
    {"all-ones base below 0x10000", 0x0000, 0xFFFFFFFF, 0x8000, 0x1400, TRUE, ReadsUpTo::Pm1Cnt},
};

// GoogleTest finds this overload by argument type and prints a failing row by its name instead of
// dumping its bytes.
void PrintTo(const S3Case& c, std::ostream* os) { *os << c.name; }

class PmS3Resume : public ::testing::TestWithParam<S3Case> {};

TEST_P(PmS3Resume, Decides) {
  const S3Case& c = GetParam();
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_reg_a4 = c.reg_a4;
  config.acpi_base_reg = c.base_reg;
  config.pm1_sts = c.pm1_sts;
  config.pm1_cnt = c.pm1_cnt;
  Board board(config, CmosContents::blank());
  OnBoard on(board);

  EXPECT_EQ(PmIsS3Resume(), c.expected);

  // The same mask as the module's: 0xA5A50C07 gives 0x0C00, so PM1_CNT is expected at 0x0C04.
  const auto base = static_cast<std::uint16_t>(c.base_reg & 0xFFF8);
  std::vector<Expect> expected = {io_w(32, 0xCF8, kConfigA4, "0xA4 address"),
                                  io_r(16, 0xCFC, c.reg_a4, "0xA4")};
  // The enumerators are declared in the order of the reads, so each comparison adds one more step
  // to the expected trace. A new step must be placed in the enum at its position in that order.
  if (c.reads >= ReadsUpTo::AcpiBase) expected += base_lookup(c.base_reg);
  if (c.reads >= ReadsUpTo::Pm1Sts) expected += {io_r(16, base, c.pm1_sts, "PM1_STS bit 11")};
  if (c.reads >= ReadsUpTo::Pm1StsAgain) expected += {io_r(16, base, c.pm1_sts, "WAK_STS")};
  if (c.reads >= ReadsUpTo::Pm1Cnt) expected += {io_r(16, base + 4, c.pm1_cnt, "SLP_TYP")};
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  EXPECT_TRUE(no_breaches(board));
}

// GoogleTest accepts only letters, digits and underscores in these names, so the free-text row
// names go through case_name.
INSTANTIATE_TEST_SUITE_P(S3, PmS3Resume, ::testing::ValuesIn(kS3Cases),
                         [](const auto& info) { return case_name(info.param.name); });

}  // namespace
}  // namespace tarvik::test
