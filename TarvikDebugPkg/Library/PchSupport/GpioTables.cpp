// GPIO group register maps of the two 100-series PCH variants. Each group is
// one bank of at most 24 pads in a GPIO community (port ids 0xAC to 0xAF);
// its registers hold one bit per pad, bit i for pad i of the group. Offsets
// are within the community's private configuration space.
#include "GpioTables.h"

namespace {

constexpr UINT32 kNo = GPIO_NO_REGISTER;

constexpr UINT32 PadTotal(CONST GPIO_GROUP_REGS *Groups, UINT32 Count) {
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    Total += Groups[Index].PadCount;
  }
  return Total;
}

// Where a group has SMI registers, status sits 0x20 below enable: the
// lookup derives one from the other.
constexpr bool SmiPairsHold(CONST GPIO_GROUP_REGS *Groups, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    CONST GPIO_GROUP_REGS &Group = Groups[Index];
    if (Group.SmiEnableReg == kNo
            ? Group.SmiStatusReg != kNo
            : Group.SmiStatusReg != Group.SmiEnableReg - 0x20) {
      return false;
    }
  }
  return true;
}

// A group's bits must fit its 32-bit registers, and a port id and an offset
// must fit the private configuration address.
constexpr bool GroupsFit(CONST GPIO_GROUP_REGS *Groups, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    CONST GPIO_GROUP_REGS &Group = Groups[Index];
    if (Group.PadCount == 0 || Group.PadCount > 24 || Group.PortId > 0xFF ||
        (Group.SmiEnableReg != kNo && Group.SmiEnableReg > 0xFFFF)) {
      return false;
    }
  }
  return true;
}

// The interrupt and event registers come in blocks of 0x20 bytes, one 32-bit
// register per group of the community in each block: GPI status, GPI
// enable, GPE status, GPE enable, then SMI status and enable and NMI status
// and enable, which a group has all four or none of. Each pad configuration
// lock register has its TX-state lock in the next dword.
constexpr bool BlocksLineUp(CONST GPIO_GROUP_REGS *Groups, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    CONST GPIO_GROUP_REGS &Group = Groups[Index];
    CONST UINT32 Gpi = Group.GpiStatusReg;
    if (Group.GpiEnableReg != Gpi + 0x20 || Group.GpeStatusReg != Gpi + 0x40 ||
        Group.GpeEnableReg != Gpi + 0x60 ||
        Group.PadConfigLockTxReg != Group.PadConfigLockReg + 4) {
      return false;
    }
    CONST bool HasSmi = Group.SmiEnableReg != kNo;
    CONST UINT32 Smi[] = {Group.SmiStatusReg, Group.SmiEnableReg,
                          Group.NmiStatusReg, Group.NmiEnableReg};
    for (UINT32 Block = 0; Block < 4; ++Block) {
      if (Smi[Block] != (HasSmi ? Gpi + 0x80 + 0x20 * Block : kNo)) {
        return false;
      }
    }
  }
  return true;
}

// Within a community the groups follow one another: the k-th group's GPI
// status and host ownership registers are the k-th dwords of their blocks
// (0x100 and 0xD0), its configuration lock pair the k-th pair from
// LockBase, and its pad configuration registers (two dwords per pad) start
// where the previous group's end, the first group's at 0x400. A community's
// groups are adjacent in the table.
constexpr bool CommunitiesLineUp(CONST GPIO_GROUP_REGS *Groups, UINT32 Count,
                                 UINT32 LockBase) {
  UINT32 InCommunity = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    CONST GPIO_GROUP_REGS &Group = Groups[Index];
    if (Index == 0 || Group.PortId != Groups[Index - 1].PortId) {
      for (UINT32 Earlier = 0; Earlier < Index; ++Earlier) {
        if (Groups[Earlier].PortId == Group.PortId) {
          return false;
        }
      }
      InCommunity = 0;
    } else {
      ++InCommunity;
    }
    CONST UINT32 PadConfig = InCommunity == 0
                                 ? 0x400
                                 : Groups[Index - 1].PadConfigBaseReg +
                                       Groups[Index - 1].PadCount * 8;
    if (Group.GpiStatusReg != 0x100 + 4 * InCommunity ||
        Group.HostOwnershipReg != 0xD0 + 4 * InCommunity ||
        Group.PadConfigLockReg != LockBase + 8 * InCommunity ||
        Group.PadConfigBaseReg != PadConfig) {
      return false;
    }
  }
  return true;
}

}  // namespace

TARVIK_BEGIN_C

// clang-format off
// Fields: PortId, PadOwnership, HostOwnership, GpiStatus, GpiEnable,
// GpeStatus, GpeEnable, SmiStatus, SmiEnable, NmiStatus, NmiEnable,
// PadConfigLock, PadConfigLockTx, PadConfigBase, PadCount.

constexpr GPIO_GROUP_REGS mGpioGroupsLp[GPIO_GROUP_COUNT_LP] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24},
    {0xAF, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24},
    {0xAE, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x40, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xB0, 0xB4, 0x580, 24},
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kNo, kNo, kNo, kNo, 0xA0, 0xA4, 0x400, 24},
    {0xAC, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, kNo, kNo, kNo, kNo, 0xA8, 0xAC, 0x4C0, 8},
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kNo, kNo, kNo, kNo, 0xA0, 0xA4, 0x400, 12},
};

constexpr GPIO_GROUP_REGS mGpioGroupsH[GPIO_GROUP_COUNT_H] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24},
    {0xAF, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24},
    {0xAE, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x38, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xA0, 0xA4, 0x580, 13},
    {0xAE, 0x40, 0xDC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0xA8, 0xAC, 0x5E8, 24},
    {0xAE, 0x4C, 0xE0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0xB0, 0xB4, 0x6A8, 24},
    {0xAE, 0x58, 0xE4, 0x114, 0x134, 0x154, 0x174, 0x194, 0x1B4, 0x1D4, 0x1F4, 0xB8, 0xBC, 0x768, 24},
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 11},
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kNo, kNo, kNo, kNo, 0x90, 0x94, 0x400, 12},
};
// clang-format on

TARVIK_END_C

static_assert(sizeof(GPIO_GROUP_REGS) == 15 * 4, "fifteen 32-bit fields");
static_assert(PadTotal(mGpioGroupsLp, GPIO_GROUP_COUNT_LP) == 164,
              "164 pads on LP");
static_assert(PadTotal(mGpioGroupsH, GPIO_GROUP_COUNT_H) == 204,
              "204 pads on H");
static_assert(SmiPairsHold(mGpioGroupsLp, GPIO_GROUP_COUNT_LP) &&
                  SmiPairsHold(mGpioGroupsH, GPIO_GROUP_COUNT_H),
              "SMI status = SMI enable - 0x20 wherever SMI registers exist");
static_assert(GroupsFit(mGpioGroupsLp, GPIO_GROUP_COUNT_LP) &&
                  GroupsFit(mGpioGroupsH, GPIO_GROUP_COUNT_H),
              "pads fit their registers, ids and offsets fit the address");
static_assert(BlocksLineUp(mGpioGroupsLp, GPIO_GROUP_COUNT_LP) &&
                  BlocksLineUp(mGpioGroupsH, GPIO_GROUP_COUNT_H),
              "interrupt and event registers in 0x20-byte blocks, lock beside "
              "its TX lock");
static_assert(CommunitiesLineUp(mGpioGroupsLp, GPIO_GROUP_COUNT_LP, 0xA0) &&
                  CommunitiesLineUp(mGpioGroupsH, GPIO_GROUP_COUNT_H, 0x90),
              "a community's groups take consecutive registers");
