// The default settings: restored whole when the signature is missing, left
// alone when it is there, and never valid over wrong contents after a cut.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "Boot.h"
#include "Executor.h"
#include "TarvikPeim/TarvikPeim.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// Bytes 0xE0..0xFF after a restore.
constexpr std::array<UINT8, 32> kRestoredImage = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0xE0
    0x01, 0x3F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0xE8
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0xF0
    0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0xF8
};

std::array<UINT8, 32> settings_region(const CmosContents& cmos) {
  std::array<UINT8, 32> region{};
  std::copy_n(cmos.bytes.begin() + 0xE0, 32, region.begin());
  return region;
}

// The (operation, cell) pairs of the CMOS byte accesses in a trace.
std::vector<std::pair<char, UINT8>> cmos_byte_ops(const sim::Trace& trace) {
  std::vector<std::pair<char, UINT8>> ops;
  UINT8 index = 0;
  for (const auto& a : trace) {
    if (a.space != sim::Space::Io) continue;
    if (a.address == 0x72 && a.dir == sim::Dir::Write) index = static_cast<UINT8>(a.value);
    if (a.address == 0x73) ops.emplace_back(a.dir == sim::Dir::Read ? 'r' : 'w', index);
  }
  return ops;
}

TEST(CmosDefaults, ValidSignatureIsOneReadOnly) {
  CmosContents cmos = CmosContents::valid_defaults();
  cmos.bytes[0xF1] = 0x01;  // a pending request survives for the callback
  cmos.bytes[0xE3] = 0x77;  // and so does any other byte
  Board board(BoardConfig::h_pch(), cmos);
  OnBoard on(board);
  CmosLoadDefaults();
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), cmos_read_rows(0xF8, 0xA5)));
  EXPECT_EQ(board.cmos(), cmos);
}

class CmosRestore : public ::testing::TestWithParam<UINT8> {};

TEST_P(CmosRestore, RestoresWholeRegionInOrder) {
  CmosContents cmos;
  for (unsigned i = 0xE0; i <= 0xFF; ++i) cmos.bytes[i] = 0xFF;
  cmos.bytes[0xF8] = GetParam();
  Board board(BoardConfig::h_pch(), cmos);
  OnBoard on(board);
  CmosLoadDefaults();

  std::vector<std::pair<char, UINT8>> expected = {{'r', 0xF8}};
  for (unsigned i = 0xE0; i <= 0xFF; ++i) expected.emplace_back('w', static_cast<UINT8>(i));
  for (UINT8 cell :
       {0xE8, 0xE9, 0xE9, 0xE9, 0xE9, 0xE9, 0xE9, 0xEA, 0xEC, 0xEC, 0xEE, 0xF1, 0xF8}) {
    expected.emplace_back('r', cell);
    expected.emplace_back('w', cell);
  }
  EXPECT_EQ(cmos_byte_ops(board.trace()), expected);
  EXPECT_EQ(bus_accesses(board.trace()).size(), (1 + 58) * 5u) << "every byte access is 5 cycles";
  EXPECT_EQ(settings_region(board.cmos()), kRestoredImage);
  // The signature is the very last byte written.
  const auto bus = bus_accesses(board.trace());
  EXPECT_EQ(bus[bus.size() - 3].address, 0x73u);
  EXPECT_EQ(bus[bus.size() - 3].value, 0xA5u);
}

INSTANTIATE_TEST_SUITE_P(Signatures, CmosRestore, ::testing::Values(0x00, 0xFF, 0x5A, 0xA4),
                         [](const auto& info) {
                           char name[8];
                           std::snprintf(name, sizeof name, "0x%02X", info.param);
                           return std::string(name);
                         });

// The module's own table, entry by entry up to its terminator, laid over a
// cleared region, is the image above; so is what the module's restore
// leaves, and what the board calls valid defaults.
TEST(CmosDefaults, TableBuildsTheRestoredImage) {
  std::array<UINT8, 32> built{};
  std::size_t entries = 0;
  for (const CMOS_DEFAULT_ENTRY* e = mCmosDefaults; e->BitOffset != CMOS_DEFAULT_END; ++e) {
    ASSERT_LT(++entries, 64u) << "no terminator";
    const unsigned byte = e->BitOffset / 8;
    const unsigned shift = e->BitOffset % 8;
    ASSERT_LT(byte, built.size());
    const unsigned mask = ((1u << e->Width) - 1u) << shift;
    built[byte] = static_cast<UINT8>((built[byte] & ~mask) | ((e->Value << shift) & mask));
  }
  EXPECT_EQ(built, kRestoredImage);

  CmosContents cmos;
  for (unsigned i = 0xE0; i <= 0xFF; ++i) cmos.bytes[i] = 0xFF;
  cmos.bytes[0xF8] = 0x00;
  Board board(BoardConfig::h_pch(), cmos);
  OnBoard on(board);
  CmosLoadDefaults();
  EXPECT_EQ(settings_region(board.cmos()), kRestoredImage);
  EXPECT_EQ(settings_region(CmosContents::valid_defaults()), kRestoredImage);
}

TEST(CmosPowerCut, CutAfterNKeepsWriteN) {
  BoardConfig config = BoardConfig::h_pch();
  config.cut_after = 5;
  Board board(config, CmosContents::blank());
  OnBoard on(board);
  CmosWrite(0xE0, 0x11);  // accesses 1 to 5: the data write is access 3
  CmosWrite(0xE1, 0x22);  // accesses 6 to 10: all after the cut
  EXPECT_EQ(board.cmos().bytes[0xE0], 0x11);
  EXPECT_EQ(board.cmos().bytes[0xE1], 0x00);
  EXPECT_FALSE(board.trace()[4].dropped);
  EXPECT_TRUE(board.trace()[5].dropped);
}

// A power cut after every single access of a first boot, then a good boot on
// what the battery kept: every cut point ends restored with no request, and
// no cut leaves a valid signature over wrong contents.
TEST(CmosPowerCut, EveryCutPointRecovers) {
  auto executor = sim::make_native_executor();
  std::uint64_t first_boot_length = 0;
  {
    Board board(BoardConfig::h_pch(), CmosContents::blank());
    executor->boot(board, {});
    first_boot_length = board.trace().size();
  }
  ASSERT_GT(first_boot_length, 290u);
  for (std::uint64_t cut = 0; cut <= first_boot_length; ++cut) {
    BoardConfig config = BoardConfig::h_pch();
    config.cut_after = cut;
    Board cut_board(config, CmosContents::blank());
    executor->boot(cut_board, {});
    const CmosContents kept = cut_board.cmos();
    if (kept.bytes[0xF8] == 0xA5) {
      ASSERT_EQ(settings_region(kept), kRestoredImage)
          << "valid signature over wrong contents, cut " << cut;
    }
    Board next(BoardConfig::h_pch(), kept);
    executor->boot(next, {});
    ASSERT_EQ(settings_region(next.cmos()), kRestoredImage) << "cut after access " << cut;
    ASSERT_EQ(next.cmos().bytes[0xF1] & 1, 0) << "cut after access " << cut;
  }
}

}  // namespace
}  // namespace tarvik::test
