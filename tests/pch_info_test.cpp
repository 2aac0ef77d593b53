// PCH identification: the LPC bridge's device ID decides the variant, and
// each answer is cached once it is definite.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

constexpr std::uint32_t kDeviceIdRegister = 0xE00F8002;

struct IdCase {
  std::uint16_t id;
  PCH_SERIES series;
  PCH_GENERATION generation;
};

const std::vector<std::uint16_t> kHIds = {0xA140, 0xA141, 0xA142, 0xA143, 0xA144, 0xA145,
                                          0xA146, 0xA147, 0xA148, 0xA149, 0xA14A, 0xA14B,
                                          0xA14D, 0xA14E, 0xA14F, 0xA150};
const std::vector<std::uint16_t> kLpIds = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};

// The 22 listed IDs, the unlisted neighbours that sit between them, an
// absent bridge, and a few unlisted IDs drawn with a fixed seed.
std::vector<IdCase> id_cases() {
  std::vector<IdCase> cases;
  for (auto id : kHIds) cases.push_back({id, PchSeriesH, PchGenerationKnown});
  for (auto id : kLpIds) cases.push_back({id, PchSeriesLp, PchGenerationKnown});
  for (std::uint16_t id :
       {0xA14C, 0x9D44, 0x9D45, 0x9D47, 0xA13F, 0xA151, 0x9D3F, 0x9D49, 0xFFFF, 0x0000})
    cases.push_back({id, PchSeriesUnknown, PchGenerationUnknown});
  std::set<std::uint16_t> listed(kHIds.begin(), kHIds.end());
  listed.insert(kLpIds.begin(), kLpIds.end());
  std::mt19937 rng(0x5EED);
  for (int n = 0; n < 4;) {
    const auto id = static_cast<std::uint16_t>(rng());
    if (listed.count(id) != 0) continue;
    cases.push_back({id, PchSeriesUnknown, PchGenerationUnknown});
    ++n;
  }
  return cases;
}

BoardConfig with_device_id(std::uint16_t id) {
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_device_id = id;
  return config;
}

// Two calls of each operation: a known ID is read once per cache and then
// served from it; an unknown one is stored as "undetermined" and read anew.
TEST(PchIdentification, ClassifiesAndCachesDefiniteIds) {
  for (const IdCase& c : id_cases()) {
    SCOPED_TRACE(::testing::Message() << "device ID 0x" << std::hex << c.id);
    Board board(with_device_id(c.id), CmosContents::blank());
    OnBoard on(board);

    EXPECT_EQ(PchGetSeries(), c.series);
    EXPECT_EQ(PchGetSeries(), c.series);
    EXPECT_EQ(PchGetGeneration(), c.generation);
    EXPECT_EQ(PchGetGeneration(), c.generation);

    const bool known = c.generation == PchGenerationKnown;
    const std::vector<Expect> one_read = {mem_r(16, kDeviceIdRegister, c.id, "device ID")};
    std::vector<Expect> expected;
    for (int call = 0; call < 4; ++call) {
      if (!known || call % 2 == 0) expected += one_read;
    }
    EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), expected));
    EXPECT_TRUE(board.breaches().empty());
  }
}

// Caches put back to undetermined between calls: each call reads the ID
// again and gives the same answer. Stores that are really lost, as on flash,
// are the image's in-place runs' part.
TEST(PchIdentification, SameAnswersAfterCachesReset) {
  for (const IdCase& c : {IdCase{0xA14F, PchSeriesH, PchGenerationKnown},
                          IdCase{0x9D41, PchSeriesLp, PchGenerationKnown},
                          IdCase{0xA14C, PchSeriesUnknown, PchGenerationUnknown}}) {
    Board board(with_device_id(c.id), CmosContents::blank());
    OnBoard on(board);
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(PchGetSeries(), c.series);
      EXPECT_EQ(PchGetGeneration(), c.generation);
      mPchSeries = PchSeriesUnknown;
      mPchGeneration = PchGenerationUnknown;
    }
    EXPECT_EQ(bus_accesses(board.trace()).size(), 6u) << std::hex << c.id;
  }
}

// A determined cache wins over the hardware: it is returned without a read,
// whatever the bridge now says.
TEST(PchIdentification, PresetCachesNeedNoRead) {
  Board board(with_device_id(0xA143), CmosContents::blank());
  OnBoard on(board);
  mPchSeries = PchSeriesLp;
  mPchGeneration = PchGenerationKnown;
  EXPECT_EQ(PchGetSeries(), PchSeriesLp);
  EXPECT_EQ(PchGetGeneration(), PchGenerationKnown);
  EXPECT_TRUE(bus_accesses(board.trace()).empty());
}

}  // namespace
}  // namespace tarvik::test
