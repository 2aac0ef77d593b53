// Maps an absolute GPIO pad number to its pad identifier, its bit in the
// group's registers and the addresses of the group's SMI enable and status
// registers. Addresses only: no GPIO register is touched here.
#include "GpioTables.h"

namespace {

constexpr UINT32 kGroupIdH = 0x100;
constexpr UINT32 kGroupIdLp = 0x200;
constexpr UINT16 kSmiStatusBelowEnable = 0x20;

}  // namespace

TARVIK_BEGIN_C

CONST GPIO_GROUP_REGS *GpioGetGroupTable(UINT32 *GroupCount) {
  if (PchGetGeneration() != PchGenerationKnown) {
    *GroupCount = 0;
    return nullptr;
  }
  if (PchGetSeries() == PchSeriesLp) {
    *GroupCount = GPIO_GROUP_COUNT_LP;
    return mGpioGroupsLp;
  }
  *GroupCount = GPIO_GROUP_COUNT_H;
  return mGpioGroupsH;
}

UINT32 GpioGetFirstGroup(VOID) {
  return PchGetSeries() == PchSeriesLp ? kGroupIdLp : kGroupIdH;
}

GPIO_PAD GpioMakePad(UINT32 Group, UINT32 PadNumber) {
  return Group * 0x10000 + PadNumber;
}

EFI_STATUS GpioGetPadSmiRegisters(UINT32 AbsoluteNumber, GPIO_PAD *Pad,
                                  UINT8 *PadIndex, UINT32 *SmiEnableAddress,
                                  UINT32 *SmiStatusAddress) {
  UINT32 Count = 0;
  CONST GPIO_GROUP_REGS *Table = GpioGetGroupTable(&Count);
  UINT32 First = GpioGetFirstGroup();

  UINT32 Remaining = AbsoluteNumber;
  UINT32 Group = 0;
  while (Group < Count && Remaining >= Table[Group].PadCount) {
    Remaining -= Table[Group].PadCount;
    ++Group;
  }
  if (Group == Count || Table[Group].SmiEnableReg == GPIO_NO_REGISTER) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 PortId = (UINT8)Table[Group].PortId;
  UINT16 Enable = (UINT16)Table[Group].SmiEnableReg;
  *Pad = GpioMakePad(First + Group, Remaining);
  *PadIndex = (UINT8)Remaining;
  *SmiEnableAddress = PcrAddress(PortId, Enable);
  *SmiStatusAddress =
      PcrAddress(PortId, (UINT16)(Enable - kSmiStatusBelowEnable));
  return EFI_SUCCESS;
}

TARVIK_END_C
