// Private configuration space: addresses, sized accesses with their
// alignment and size checks, and the read that follows every write.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// The register that each accepted write is expected to read back afterwards: port 0xC7, offset
// 0x3418 in the same window. That read is 32 bits wide whatever the width of the write.
constexpr std::uint32_t kTrailingRead = 0xFDC73418;

TEST(PcrAddress, JoinsWindowPortIdAndOffset) {
  struct Case {
    UINT8 port;
    UINT16 offset;
    UINT32 address;
  };
  // The port ID lands in bits 23:16 and the offset in bits 15:0 above a fixed 0xFD000000, so 0xEF
  // with 0x2234 gives 0xFDEF2234. The all-zero and all-ones rows pin both ends of the window.
  for (const Case& c : {Case{0xEF, 0x2234, 0xFDEF2234}, Case{0xC7, 0x3418, 0xFDC73418},
                        Case{0x00, 0x0000, 0xFD000000}, Case{0xFF, 0xFFFF, 0xFDFFFFFF},
                        Case{0xAE, 0x01A0, 0xFDAE01A0}}) {
    EXPECT_EQ(PcrAddress(c.port, c.offset), c.address);
  }
}

// The register file at port 0x5A holds 0x44332211 at offset 0 and
// 0x88776655 at offset 4 for every case.
BoardConfig with_registers() {
  BoardConfig config = BoardConfig::h_pch();
  // The eight bytes all differ, so an access at a wrong offset or of a wrong width gives a wrong
  // value.
  config.pcr_init[0xFD5A0000] = 0x44332211;
  config.pcr_init[0xFD5A0004] = 0x88776655;
  return config;
}

struct AccessCase {
  const char* name;
  UINT16 offset;
  UINT32 size;
  EFI_STATUS status;
  // In bits, while size is in bytes. A 0 marks a refused request, for which both tests expect an
  // empty bus trace.
  unsigned width;  // of the one data access; 0 for none
};

// Sizes other than 1, 2 and 4 are refused once the offset passes the
// alignment check, so no size reports success without having moved data.
const AccessCase kAccessCases[] = {
    {"size 4 at 0", 0, 4, EFI_SUCCESS, 32},
    {"size 4 at 4", 4, 4, EFI_SUCCESS, 32},
    {"size 2 at 2", 2, 2, EFI_SUCCESS, 16},
    {"size 2 at 6", 6, 2, EFI_SUCCESS, 16},
    {"size 1 at 3", 3, 1, EFI_SUCCESS, 8},
    {"size 1 at 5", 5, 1, EFI_SUCCESS, 8},
    {"size 4 at 2, misaligned", 2, 4, EFI_INVALID_PARAMETER, 0},
    {"size 4 at 1, misaligned", 1, 4, EFI_INVALID_PARAMETER, 0},
    {"size 2 at 1, misaligned", 1, 2, EFI_INVALID_PARAMETER, 0},
    {"size 3 at 0", 0, 3, EFI_INVALID_PARAMETER, 0},
    {"size 3 at 1", 1, 3, EFI_INVALID_PARAMETER, 0},
    {"size 3 at 2", 2, 3, EFI_INVALID_PARAMETER, 0},
    {"size 0 at 0", 0, 0, EFI_INVALID_PARAMETER, 0},
    {"size 0 at 4", 4, 0, EFI_INVALID_PARAMETER, 0},
    {"size 8 at 0", 0, 8, EFI_INVALID_PARAMETER, 0},
    {"size 0x80000000 at 0", 0, 0x80000000u, EFI_INVALID_PARAMETER, 0},
};

// Little-endian value of the untouched registers: offset 2 with width 16 joins 0x33 and 0x44 into
// 0x4433. Offset plus width / 8 must not exceed 8, since the array index is unchecked.
std::uint32_t initial_bytes(UINT16 offset, unsigned width) {
  const std::array<std::uint8_t, 8> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class PcrAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(PcrAccess, ReadsSizeBytes) {
  const AccessCase& c = GetParam();
  Board board(with_registers(), CmosContents::blank());
  OnBoard on(board);
  std::array<std::uint8_t, 8> buffer;
  // The filler occurs nowhere in the registers, so a store past the requested size, or any store
  // by a refused read, shows up in the final comparison.
  buffer.fill(0xCC);

  EXPECT_EQ(PcrRead(0x5A, c.offset, c.size, buffer.data()), c.status);

  std::vector<Expect> expected;
  std::array<std::uint8_t, 8> after;
  after.fill(0xCC);
  if (c.width != 0) {
    const std::uint32_t value = initial_bytes(c.offset, c.width);
    expected = {mem_r(c.width, 0xFD5A0000u + c.offset, value)};
    // Lowest byte first: size 2 at offset 6 reads 0x8877, so the buffer starts 0x77, 0x88 and
    // keeps 0xCC in the other six bytes.
    for (unsigned i = 0; i < c.width / 8; ++i)
      after[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  EXPECT_EQ(buffer, after);
}

TEST_P(PcrAccess, WritesLowBytes) {
  const AccessCase& c = GetParam();
  Board board(with_registers(), CmosContents::blank());
  OnBoard on(board);
  const UINT32 data = 0xA1B2C3D4;

  EXPECT_EQ(PcrWrite(0x5A, c.offset, c.size, data), c.status);

  std::vector<Expect> expected;
  std::uint64_t offset_bytes = 0x8877665544332211ull;
  if (c.width != 0) {
    // Width 32 is handled apart because shifting a 32-bit 1 by 32 is undefined. Width 16 keeps
    // 0xC3D4 and width 8 keeps 0xD4.
    const std::uint32_t low = c.width == 32 ? data : data & ((1u << c.width) - 1);
    expected = {mem_w(c.width, 0xFD5A0000u + c.offset, low), mem_r(32, kTrailingRead, 0)};
    // Both registers are modelled as one 64-bit number, so the bytes next to the write are checked
    // too. Size 2 at offset 6 replaces the top 16 bits, giving 0xC3D4665544332211: the register at
    // 4 becomes 0xC3D46655 and the one at 0 stays.
    const std::uint64_t mask = ((1ull << c.width) - 1) << (8 * c.offset);
    offset_bytes = (offset_bytes & ~mask) | (std::uint64_t{low} << (8 * c.offset));
  }
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  EXPECT_EQ(board.pcr32(0xFD5A0000), static_cast<std::uint32_t>(offset_bytes));
  EXPECT_EQ(board.pcr32(0xFD5A0004), static_cast<std::uint32_t>(offset_bytes >> 32));
  // A refused write must not cause the trailing read either.
  EXPECT_EQ(board.pcr_trailing_reads(), c.width != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PcrAccess, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return case_name(info.param.name); });

// The 32-bit forms are what the LPC code uses on the DMI unit.
TEST(PcrAccess32, MirrorWriteThenTrailingRead) {
  BoardConfig config = BoardConfig::h_pch();
  config.pcr_init[0xFDEF2234] = 0x12345678;
  Board board(config, CmosContents::blank());
  OnBoard on(board);
  UINT32 control = 0xDEADBEEF;

  EXPECT_EQ(PcrWrite32(PID_DMI, 0x2740, 0xFEFF0001), EFI_SUCCESS);
  EXPECT_EQ(PcrRead32(PID_DMI, 0x2234, &control), EFI_SUCCESS);
  EXPECT_EQ(control, 0x12345678u);
  // Set again so that the refused read below can be shown to leave the caller's variable alone.
  control = 0xDEADBEEF;
  // 0x2236 and, below, 0x2742 are 2 past a multiple of 4, so both calls fail the alignment check
  // and add no rows to the expected trace.
  EXPECT_EQ(PcrRead32(PID_DMI, 0x2236, &control), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PcrWrite32(PID_DMI, 0x2742, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(control, 0xDEADBEEFu);

  EXPECT_TRUE(accesses_are(
      bus_accesses(board.trace()),
      {mem_w(32, 0xFDEF2740, 0xFEFF0001, "mirror"), mem_r(32, kTrailingRead, 0, "trailing read"),
       mem_r(32, 0xFDEF2234, 0x12345678, "DMI control")}));
  EXPECT_TRUE(board.breaches().empty());
}

}  // namespace
}  // namespace tarvik::test
