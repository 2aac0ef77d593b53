// PCH identification by the LPC bridge's device ID.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"

namespace {

// Device IDs of the 100-series LPC bridges. 0xA14C, 0x9D44, 0x9D45 and
// 0x9D47 sit between listed IDs but belong to no part this board supports.
constexpr UINT16 mPchHDeviceIds[] = {
    0xA140, 0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147,
    0xA148, 0xA149, 0xA14A, 0xA14B, 0xA14D, 0xA14E, 0xA14F, 0xA150,
};
constexpr UINT16 mPchLpDeviceIds[] = {
    0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48,
};

constexpr UINT32 kPchHIdCount =
    sizeof(mPchHDeviceIds) / sizeof(mPchHDeviceIds[0]);
constexpr UINT32 kPchLpIdCount =
    sizeof(mPchLpDeviceIds) / sizeof(mPchLpDeviceIds[0]);

constexpr bool IdIn(CONST UINT16 *List, UINT32 Count, UINT16 Id) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    if (List[Index] == Id) {
      return true;
    }
  }
  return false;
}

constexpr bool IdListsDisjoint() {
  for (UINT32 Index = 0; Index < kPchLpIdCount; ++Index) {
    if (IdIn(mPchHDeviceIds, kPchHIdCount, mPchLpDeviceIds[Index])) {
      return false;
    }
  }
  return true;
}

static_assert(kPchHIdCount == 16 && kPchLpIdCount == 6, "22 known IDs");
static_assert(IdListsDisjoint(),
              "no ID is both H and LP, so the order of the lookups is free");
static_assert(!IdIn(mPchHDeviceIds, kPchHIdCount, 0xFFFF) &&
                  !IdIn(mPchLpDeviceIds, kPchLpIdCount, 0xFFFF),
              "an absent bridge reads as an unknown PCH");

// Bus 0, device 31, function 0, configuration offset 2.
UINT16 PchReadDeviceId() { return MmioRead16(PciExpressAddress(0, 31, 0) + 2); }

PCH_SERIES PchSeriesOf(UINT16 DeviceId) {
  if (IdIn(mPchHDeviceIds, kPchHIdCount, DeviceId)) {
    return PchSeriesH;
  }
  if (IdIn(mPchLpDeviceIds, kPchLpIdCount, DeviceId)) {
    return PchSeriesLp;
  }
  return PchSeriesUnknown;
}

}  // namespace

TARVIK_BEGIN_C

// Writable only where the image runs from RAM; from flash the stores below
// may be lost, so each lookup returns what it computed, never a read-back.
PCH_SERIES mPchSeries = PchSeriesUnknown;
PCH_GENERATION mPchGeneration = PchGenerationUnknown;

PCH_SERIES PchGetSeries(VOID) {
  if (mPchSeries != PchSeriesUnknown) {
    return mPchSeries;
  }
  PCH_SERIES Series = PchSeriesOf(PchReadDeviceId());
  mPchSeries = Series;
  return Series;
}

PCH_GENERATION PchGetGeneration(VOID) {
  if (mPchGeneration != PchGenerationUnknown) {
    return mPchGeneration;
  }
  PCH_GENERATION Generation = PchSeriesOf(PchReadDeviceId()) == PchSeriesUnknown
                                  ? PchGenerationUnknown
                                  : PchGenerationKnown;
  mPchGeneration = Generation;
  return Generation;
}

TARVIK_END_C
