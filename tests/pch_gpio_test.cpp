// GPIO register map: from an absolute pad number to the pad, its bit and
// its group's SMI register addresses, on both PCH variants.
#include <gtest/gtest.h>

#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

constexpr std::uint16_t kH = 0xA143;
constexpr std::uint16_t kLp = 0x9D48;
constexpr std::uint16_t kUnknown = 0xA14C;
constexpr std::uint32_t kNone = GPIO_NO_REGISTER;

BoardConfig with_device_id(std::uint16_t id) {
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_device_id = id;
  return config;
}

// The pad numbering, group by group: id, port id, pads, SMI enable and
// status offsets.
struct GroupRow {
  // The group id becomes the upper half of a pad value, the port id bits 16 to 23 of a register
  // address, and the offsets its low 16 bits. An offset of kNone marks a group without SMI
  // registers; its pads still take up numbers.
  std::uint32_t group_id;
  std::uint8_t port_id;
  std::uint32_t pads;
  std::uint32_t smi_enable, smi_status;
};

// Row order fixes the numbering, since each group starts where the one before ends. The eight
// groups hold 164 pads; 120 to 163 belong to groups without SMI registers.
const std::vector<GroupRow> kLpGroups = {
    {0x200, 0xAF, 24, 0x1A0, 0x180}, {0x201, 0xAF, 24, 0x1A4, 0x184},
    {0x202, 0xAE, 24, 0x1A0, 0x180}, {0x203, 0xAE, 24, 0x1A4, 0x184},
    {0x204, 0xAE, 24, 0x1A8, 0x188}, {0x205, 0xAC, 24, kNone, kNone},
    {0x206, 0xAC, 8, kNone, kNone},  {0x207, 0xAD, 12, kNone, kNone},
};
// These ten groups hold 204 pads. The 13-pad group shifts everything after it, so 0x105 starts at
// 109, and only the last group, 192 to 203, lacks SMI registers.
const std::vector<GroupRow> kHGroups = {
    {0x100, 0xAF, 24, 0x1A0, 0x180}, {0x101, 0xAF, 24, 0x1A4, 0x184},
    {0x102, 0xAE, 24, 0x1A0, 0x180}, {0x103, 0xAE, 24, 0x1A4, 0x184},
    {0x104, 0xAE, 13, 0x1A8, 0x188}, {0x105, 0xAE, 24, 0x1AC, 0x18C},
    {0x106, 0xAE, 24, 0x1B0, 0x190}, {0x107, 0xAE, 24, 0x1B4, 0x194},
    {0x108, 0xAC, 11, 0x1A0, 0x180}, {0x109, 0xAD, 12, kNone, kNone},
};

// Each output starts with a marker value that no successful lookup in these tables yields, so
// untouched() shows that a failed lookup wrote none of the four.
struct Outputs {
  GPIO_PAD pad = 0xDEADBEEF;
  UINT8 index = 0xEE;
  UINT32 enable = 0xDEADBEEF;
  UINT32 status = 0xDEADBEEF;
  bool untouched() const {
    return pad == 0xDEADBEEF && index == 0xEE && enable == 0xDEADBEEF && status == 0xDEADBEEF;
  }
};

EFI_STATUS lookup(UINT32 number, Outputs& out) {
  return GpioGetPadSmiRegisters(number, &out.pad, &out.index, &out.enable, &out.status);
}

// Every pad number of each variant, and the numbers just past its total,
// against the numbering above. The lookup forms addresses only: the sole
// bus accesses are the identification reads.
TEST(GpioPadSmiRegisters, EveryPadMapsByNumbering) {
  struct Variant {
    std::uint16_t device_id;
    const std::vector<GroupRow>* groups;
  };
  for (const Variant& v : {Variant{kLp, &kLpGroups}, Variant{kH, &kHGroups}}) {
    Board board(with_device_id(v.device_id), CmosContents::blank());
    OnBoard on(board);
    std::uint32_t number = 0;
    for (const GroupRow& g : *v.groups) {
      // The number runs on across groups while pad restarts at 0, and the early continue below
      // still advances both.
      for (std::uint32_t pad = 0; pad < g.pads; ++pad, ++number) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "device " << v.device_id << " pad " << std::dec << number);
        Outputs out;
        if (g.smi_enable == kNone) {
          EXPECT_EQ(lookup(number, out), EFI_INVALID_PARAMETER);
          EXPECT_TRUE(out.untouched());
          continue;
        }
        ASSERT_EQ(lookup(number, out), EFI_SUCCESS);
        // The shift binds tighter than the OR. Number 70 on the LP variant is pad 22 of the third
        // group, as 48 pads come before it: 0x202 << 16 | 22 = 0x02020016, with its enable
        // register at 0xFDAE01A0.
        EXPECT_EQ(out.pad, g.group_id << 16 | pad);
        EXPECT_EQ(out.index, pad);
        EXPECT_EQ(out.enable, 0xFD000000u | std::uint32_t{g.port_id} << 16 | g.smi_enable);
        EXPECT_EQ(out.status, 0xFD000000u | std::uint32_t{g.port_id} << 16 | g.smi_status);
      }
    }
    // After the loops number equals the variant's total, so it is the first invalid one. The
    // largest value would catch a range check that wraps around.
    for (std::uint32_t past : {number, number + 1, number + 0x100, 0xFFFFFFFFu}) {
      Outputs out;
      EXPECT_EQ(lookup(past, out), EFI_INVALID_PARAMETER) << past;
      EXPECT_TRUE(out.untouched()) << past;
    }
    // All the lookups on this board together may cost just one pair of reads, so the
    // identification has to be remembered between calls; the other variant, on its own board, must
    // read its own ID again.
    const auto accesses = bus_accesses(board.trace());
    EXPECT_TRUE(accesses_are(accesses, {mem_r(16, 0xE00F8002, v.device_id, "generation"),
                                        mem_r(16, 0xE00F8002, v.device_id, "series")}));
  }
}

// Expected values are written out in full here rather than computed from the group tables above,
// so a mistake in those tables cannot hide one in the lookup.
struct PadCase {
  std::uint16_t device_id;
  UINT32 number;
  GPIO_PAD pad;
  UINT8 index;
  UINT32 enable, status;
};

// Pads at the edges of their groups and variants, pad 70 (the one the
// module arms) first.
TEST(GpioPadSmiRegisters, KnownPads) {
  // On LP, 119 is the last pad with SMI registers (5 * 24 - 1). On H, 108 ends the 13-pad group,
  // 109 opens the next one, and 191 is the last with SMI registers (181 + 10).
  const PadCase cases[] = {
      {kLp, 70, 0x02020016, 22, 0xFDAE01A0, 0xFDAE0180},
      {kH, 70, 0x01020016, 22, 0xFDAE01A0, 0xFDAE0180},
      {kLp, 0, 0x02000000, 0, 0xFDAF01A0, 0xFDAF0180},
      {kH, 0, 0x01000000, 0, 0xFDAF01A0, 0xFDAF0180},
      {kLp, 119, 0x02040017, 23, 0xFDAE01A8, 0xFDAE0188},
      {kH, 108, 0x0104000C, 12, 0xFDAE01A8, 0xFDAE0188},
      {kH, 109, 0x01050000, 0, 0xFDAE01AC, 0xFDAE018C},
      {kH, 191, 0x0108000A, 10, 0xFDAC01A0, 0xFDAC0180},
  };
  for (const PadCase& c : cases) {
    Board board(with_device_id(c.device_id), CmosContents::blank());
    OnBoard on(board);
    Outputs out;
    ASSERT_EQ(lookup(c.number, out), EFI_SUCCESS) << c.number;
    EXPECT_EQ(out.pad, c.pad) << c.number;
    EXPECT_EQ(out.index, c.index) << c.number;
    EXPECT_EQ(out.enable, c.enable) << c.number;
    EXPECT_EQ(out.status, c.status) << c.number;
    EXPECT_TRUE(board.breaches().empty());
  }
}

// An unknown PCH has no table: the series is not even asked for, and every
// lookup fails without writing an output.
TEST(GpioPadSmiRegisters, AnUnknownPchHasNoTable) {
  // 0x9D47 sits right beside the known 0x9D48, so a match on the upper digits alone would fail
  // here.
  for (std::uint16_t id : {kUnknown, std::uint16_t{0xFFFF}, std::uint16_t{0x9D47}}) {
    Board board(with_device_id(id), CmosContents::blank());
    OnBoard on(board);
    // Starts non-zero, so the 0 expected below must have been written by the call.
    UINT32 count = 0xAAAA;
    EXPECT_EQ(GpioGetGroupTable(&count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(
        accesses_are(bus_accesses(board.trace()), {mem_r(16, 0xE00F8002, id, "generation")}));
    // The first group falls back to the H variant's value, so it does not tell whether the PCH is
    // known; the null table does.
    EXPECT_EQ(GpioGetFirstGroup(), 0x100u);
    // 163 and 203 are the last pad numbers of the two variants, and 70 is valid on both, yet none
    // may resolve here.
    for (UINT32 number : {0u, 70u, 163u, 203u, 0xFFFFFFFFu}) {
      Outputs out;
      EXPECT_EQ(lookup(number, out), EFI_INVALID_PARAMETER) << number;
      EXPECT_TRUE(out.untouched()) << number;
    }
  }
}

TEST(GpioGroupTable, PicksTheVariantsTableAndFirstGroup) {
  struct Case {
    std::uint16_t id;
    UINT32 count, first;
    std::uint32_t first_port;
  };
  // Two IDs for each variant show that a table serves more than a single device ID.
  for (const Case& c : {Case{kLp, 8, 0x200, 0xAF}, Case{0x9D40, 8, 0x200, 0xAF},
                        Case{kH, 10, 0x100, 0xAF}, Case{0xA150, 10, 0x100, 0xAF}}) {
    Board board(with_device_id(c.id), CmosContents::blank());
    OnBoard on(board);
    UINT32 count = 0;
    const GPIO_GROUP_REGS* table = GpioGetGroupTable(&count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(table[0].PortId, c.first_port);
    EXPECT_EQ(GpioGetFirstGroup(), c.first);
  }
}

// The caller must keep both arguments within 16 bits. Pad 0x12345 spills its top bit into the
// group, turning 0x100 into 0x101, and group 0x10001 loses its top bit in the 32-bit shift.
TEST(GpioMakePad, JoinsGroupAndPadWithoutMasking) {
  EXPECT_EQ(GpioMakePad(0x202, 22), 0x02020016u);
  EXPECT_EQ(GpioMakePad(0x100, 0), 0x01000000u);
  EXPECT_EQ(GpioMakePad(0x100, 0x12345), 0x01012345u);
  EXPECT_EQ(GpioMakePad(0x10001, 7), 0x00010007u);
}

}  // namespace
}  // namespace tarvik::test
