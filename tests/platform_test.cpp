// The primitives every other layer relies on: exact widths, values, order.
#include <gtest/gtest.h>

#include "Boot.h"
#include "Library/PlatformAccessLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

struct PciAddressCase {
  UINT32 bus, device, function, expected;
};

// The bus is shifted by 20, the device by 15 and the function by 12. For 0/31/2 that is 0xF8000 +
// 0x2000 above 0xE0000000, and device 32 gives 0x100000, the same as bus 1.
TEST(PciExpressAddress, PlacesBusDeviceFunctionAboveTheBase) {
  const PciAddressCase cases[] = {
      {0, 31, 0, 0xE00F8000},
      {0, 0, 0, 0xE0000000},
      {0, 31, 2, 0xE00FA000},
      {1, 0, 0, 0xE0100000},
      {255, 31, 7, 0xEFFFF000},
      // Arguments are not masked: an out-of-range device spills into the bus.
      {0, 32, 0, 0xE0100000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PciExpressAddress(c.bus, c.device, c.function), c.expected)
        << c.bus << "/" << c.device << "/" << c.function;
  }
}

class PlatformAccess : public ::testing::Test {
 protected:
  // Must stay declared before on_, which refers to it: members are built in this order and
  // destroyed in reverse.
  Board board_{BoardConfig::h_pch(), CmosContents::blank()};
  OnBoard on_{board_};
};

// Each read writes its own address to 0xCF8 first, even straight after another read, and the
// 16-bit form narrows only the data access.
TEST_F(PlatformAccess, LegacyConfigIsAddressThenData) {
  EXPECT_EQ(PciLegacyRead32(0x8000FA40), 0x00001801u);
  EXPECT_EQ(PciLegacyRead16(0x8000F8A4), 0x0000u);
  EXPECT_TRUE(accesses_are(bus_accesses(board_.trace()),
                           {io_w(32, 0xCF8, 0x8000FA40), io_r(32, 0xCFC, 0x00001801),
                            io_w(32, 0xCF8, 0x8000F8A4), io_r(16, 0xCFC, 0x0000)}));
}

// The write functions return the value written. MmioAnd32 is a separate read and write, and
// clearing bit 0 turns 0x12345679 into 0x12345678.
TEST_F(PlatformAccess, MmioWritesAndAnd32) {
  const UINT32 reg = 0xFDEF0010;
  EXPECT_EQ(MmioWrite32(reg, 0x12345679), 0x12345679u);
  EXPECT_EQ(MmioWrite16(reg + 4, 0xBEEF), 0xBEEF);
  EXPECT_EQ(MmioWrite8(reg + 6, 0x5A), 0x5A);
  EXPECT_EQ(MmioAnd32(reg, 0xFFFFFFFE), 0x12345678u);
  EXPECT_EQ(MmioRead16(reg + 4), 0xBEEF);
  EXPECT_EQ(MmioRead8(reg + 6), 0x5A);
  EXPECT_TRUE(
      accesses_are(bus_accesses(board_.trace()),
                   {mem_w(32, reg, 0x12345679), mem_w(16, reg + 4, 0xBEEF), mem_w(8, reg + 6, 0x5A),
                    mem_r(32, reg, 0x12345679), mem_w(32, reg, 0x12345678),
                    mem_r(16, reg + 4, 0xBEEF), mem_r(8, reg + 6, 0x5A)}));
}

TEST_F(PlatformAccess, IoDelayIsOneByteToPortEd) {
  IoDelay();
  EXPECT_TRUE(accesses_are(bus_accesses(board_.trace()), {io_w(8, 0xED, 0x00)}));
}

TEST_F(PlatformAccess, InterruptFlagFollowsCliAndSti) {
  EXPECT_EQ(ReadEflags() & EFLAGS_INTERRUPT_ENABLE, EFLAGS_INTERRUPT_ENABLE);
  DisableInterrupts();
  EXPECT_EQ(ReadEflags() & EFLAGS_INTERRUPT_ENABLE, 0u);
  EnableInterrupts();
  // Checks the board's own flag, not another ReadEflags result.
  EXPECT_TRUE(board_.interrupt_flag());
}

}  // namespace
}  // namespace tarvik::test
