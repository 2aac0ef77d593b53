// CMOS bytes and bit fields through the upper bank at 0x72/0x73.
#include <gtest/gtest.h>

#include <map>

#include "Boot.h"
#include "TarvikPeim/TarvikPeim.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// One bit-field call: the bytes before, the byte reads and writes it makes
// (each a full index/delay/data/delay/index sequence), the bytes after.
struct BitsCase {
  const char* name;
  bool write;
  UINT32 bit_offset;
  UINT8 width;
  UINT8 value;  // written value, or the expected result of a read
  std::map<UINT8, UINT8> before;
  std::vector<std::pair<char, UINT8>> ops;  // ('r'|'w', index)
  std::map<UINT8, UINT8> after;
};

const BitsCase kBitsCases[] = {
    {"write in one byte",
     true,
     0x74A,
     3,
     0x0D,
     {{0xE9, 0xA5}},
     {{'r', 0xE9}, {'w', 0xE9}},
     {{0xE9, 0xB5}}},
    {"read in one byte", false, 0x74A, 3, 0x05, {{0xE9, 0xB5}}, {{'r', 0xE9}}, {{0xE9, 0xB5}}},
    {"write across two bytes",
     true,
     0x70D,
     5,
     0x1B,
     {{0xE1, 0xFF}, {0xE2, 0x00}},
     {{'r', 0xE1}, {'w', 0xE1}, {'r', 0xE2}, {'w', 0xE2}},
     {{0xE1, 0x7F}, {0xE2, 0x03}}},
    {"read across two bytes",
     false,
     0x70D,
     5,
     0x1B,
     {{0xE1, 0x7F}, {0xE2, 0x03}},
     {{'r', 0xE1}, {'r', 0xE2}},
     {{0xE1, 0x7F}, {0xE2, 0x03}}},
    // A crossing field from old bytes with every bit set, then clear: the
    // bits around the field stay as they were in both bytes.
    {"write across over ones",
     true,
     0x70D,
     5,
     0x04,
     {{0xE1, 0xFF}, {0xE2, 0xFF}},
     {{'r', 0xE1}, {'w', 0xE1}, {'r', 0xE2}, {'w', 0xE2}},
     {{0xE1, 0x9F}, {0xE2, 0xFC}}},
    {"write across over zeros",
     true,
     0x70D,
     5,
     0x1B,
     {{0xE1, 0x00}, {0xE2, 0x00}},
     {{'r', 0xE1}, {'w', 0xE1}, {'r', 0xE2}, {'w', 0xE2}},
     {{0xE1, 0x60}, {0xE2, 0x03}}},
    {"read across, other bits set",
     false,
     0x70D,
     5,
     0x1B,
     {{0xE1, 0x7F}, {0xE2, 0xFF}},
     {{'r', 0xE1}, {'r', 0xE2}},
     {{0xE1, 0x7F}, {0xE2, 0xFF}}},
    {"width 8 read", false, 0x7C0, 8, 0xA5, {{0xF8, 0xA5}}, {{'r', 0xF8}}, {{0xF8, 0xA5}}},
    // Bits 5 to 7: the next byte is not read.
    {"read ending at bit 7",
     false,
     0x7C5,
     3,
     0x05,
     {{0xF8, 0xBF}, {0xF9, 0xFF}},
     {{'r', 0xF8}},
     {{0xF8, 0xBF}}},
    {"clear the request bit",
     true,
     0x788,
     1,
     0,
     {{0xF1, 0xFF}},
     {{'r', 0xF1}, {'w', 0xF1}},
     {{0xF1, 0xFE}}},
    {"write ending at bit 7",
     true,
     0x7C5,
     3,
     7,
     {{0xF8, 0x00}},
     {{'r', 0xF8}, {'w', 0xF8}},
     {{0xF8, 0xE0}}},
    {"value bits above width dropped",
     true,
     0x788,
     1,
     0xFF,
     {{0xF1, 0x40}},
     {{'r', 0xF1}, {'w', 0xF1}},
     {{0xF1, 0x41}}},
    {"width 8 write",
     true,
     0x7C0,
     8,
     0xA5,
     {{0xF8, 0x12}},
     {{'r', 0xF8}, {'w', 0xF8}},
     {{0xF8, 0xA5}}},
    {"width 0 writes byte back",
     true,
     0x788,
     0,
     0xFF,
     {{0xF1, 0x5A}},
     {{'r', 0xF1}, {'w', 0xF1}},
     {{0xF1, 0x5A}}},
    {"width 0 reads 0", false, 0x788, 0, 0x00, {{0xF1, 0xFF}}, {{'r', 0xF1}}, {{0xF1, 0xFF}}},
    // Byte 0xFF's next byte is index 0x00, which is cell 0x80.
    {"field past 0xFF wraps to 0x80",
     true,
     0x7FE,
     4,
     0x0F,
     {{0xFF, 0x00}, {0x80, 0x00}},
     {{'r', 0xFF}, {'w', 0xFF}, {'r', 0x00}, {'w', 0x00}},
     {{0xFF, 0xC0}, {0x80, 0x03}}},
    // Widths above 8 describe no field: no access at all.
    {"width 9 write, no access", true, 0x700, 9, 0xFF, {{0xE0, 0x11}}, {}, {{0xE0, 0x11}}},
    {"width 9 read, no access, 0", false, 0x700, 9, 0x00, {{0xE0, 0x11}}, {}, {{0xE0, 0x11}}},
};

void PrintTo(const BitsCase& c, std::ostream* os) { *os << c.name; }

class CmosBits : public ::testing::TestWithParam<BitsCase> {};

TEST_P(CmosBits, Access) {
  const BitsCase& c = GetParam();
  CmosContents cmos;
  for (auto [index, value] : c.before) cmos.bytes[index | 0x80] = value;
  Board board(BoardConfig::h_pch(), cmos);
  OnBoard on(board);

  if (c.write) {
    CmosWriteBits(c.bit_offset, c.width, c.value);
  } else {
    EXPECT_EQ(CmosReadBits(c.bit_offset, c.width), c.value);
  }

  // Rebuild the expected accesses from the ops, using the values the board
  // held at each step.
  std::vector<Expect> expected;
  CmosContents shadow = cmos;
  for (auto [op, index] : c.ops) {
    const UINT8 cell = static_cast<UINT8>(index | 0x80);
    if (op == 'r') {
      expected += cmos_read_rows(index, shadow.bytes[cell]);
    } else {
      const UINT8 after = c.after.at(cell == 0x80 ? 0x80 : index);
      expected += cmos_write_rows(index, after);
      shadow.bytes[cell] = after;
    }
  }
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  for (auto [index, value] : c.after) EXPECT_EQ(board.cmos().bytes[index | 0x80], value);
}

INSTANTIATE_TEST_SUITE_P(Fields, CmosBits, ::testing::ValuesIn(kBitsCases),
                         [](const auto& info) { return case_name(info.param.name); });

TEST(CmosBytes, LowIndicesAliasUpperBank) {
  CmosContents cmos;
  cmos.bytes[0xF1] = 0x3C;
  Board board(BoardConfig::h_pch(), cmos);
  OnBoard on(board);
  EXPECT_EQ(CmosRead(0x71), 0x3C);
  EXPECT_EQ(CmosRead(0xF1), 0x3C);
  CmosWrite(0x68, 0x99);
  EXPECT_EQ(board.cmos().bytes[0xE8], 0x99);
  std::vector<Expect> expected = cmos_read_rows(0x71, 0x3C);
  expected += cmos_read_rows(0xF1, 0x3C);
  expected += cmos_write_rows(0x68, 0x99);
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
  EXPECT_TRUE(no_access_in(board.trace(), sim::Space::Io, 0x70, 0x71));
}

}  // namespace
}  // namespace tarvik::test
