// Chipset support for the 100-series PCH: identification, power management,
// private configuration space, LPC decode windows and the GPIO register map.
#ifndef TARVIK_PCH_SUPPORT_LIB_H_
#define TARVIK_PCH_SUPPORT_LIB_H_

#include "TarvikBase.h"

// ---- PCH identification --------------------------------------------------

typedef UINT32 PCH_SERIES;
#define PchSeriesH ((PCH_SERIES)1)
#define PchSeriesLp ((PCH_SERIES)2)
#define PchSeriesUnknown ((PCH_SERIES)3)

typedef UINT32 PCH_GENERATION;
#define PchGenerationKnown ((PCH_GENERATION)1)
#define PchGenerationUnknown ((PCH_GENERATION)2)

// ---- Private configuration space -----------------------------------------

#define PCR_BASE_ADDRESS 0xFD000000u
#define PID_DMI 0xEF

// ---- GPIO ----------------------------------------------------------------

typedef UINT32 GPIO_PAD;
#define GPIO_NO_REGISTER 0xFFFFFFFFu

typedef struct {
  UINT32 PortId;
  UINT32 PadOwnershipReg;
  UINT32 HostOwnershipReg;
  UINT32 GpiStatusReg;
  UINT32 GpiEnableReg;
  UINT32 GpeStatusReg;
  UINT32 GpeEnableReg;
  UINT32 SmiStatusReg;
  UINT32 SmiEnableReg;
  UINT32 NmiStatusReg;
  UINT32 NmiEnableReg;
  UINT32 PadConfigLockReg;
  UINT32 PadConfigLockTxReg;
  UINT32 PadConfigBaseReg;
  UINT32 PadCount;
} GPIO_GROUP_REGS;

// ---- LPC decode windows --------------------------------------------------

typedef struct {
  UINT32 Base : 16;
  UINT32 Length : 15;
  UINT32 Enable : 1;
} LPC_GEN_IO_WINDOW;

static_assert(sizeof(LPC_GEN_IO_WINDOW) == 4, "one window is 32 bits");

TARVIK_BEGIN_C

PCH_SERIES PchGetSeries(VOID);
PCH_GENERATION PchGetGeneration(VOID);

UINT16 PmGetAcpiBase(VOID);
UINT32 PmReadSmiEnable(VOID);
VOID PmWriteSmiEnable(UINT32 Value);
VOID PmClearGlobalSmiEnable(VOID);
BOOLEAN PmIsS3Resume(VOID);

UINT32 PcrAddress(UINT8 PortId, UINT16 Offset);
EFI_STATUS PcrRead(UINT8 PortId, UINT16 Offset, UINT32 Size, VOID *Buffer);
EFI_STATUS PcrRead32(UINT8 PortId, UINT16 Offset, UINT32 *Data);
EFI_STATUS PcrWrite(UINT8 PortId, UINT16 Offset, UINT32 Size, UINT32 Data);
EFI_STATUS PcrWrite32(UINT8 PortId, UINT16 Offset, UINT32 Data);

EFI_STATUS LpcGetGenericIoWindows(LPC_GEN_IO_WINDOW *Windows);
EFI_STATUS LpcSetGenericIoWindow(UINT16 Address, UINT32 Length);
EFI_STATUS LpcSetGenericMemoryWindow(UINT32 Address);

CONST GPIO_GROUP_REGS *GpioGetGroupTable(UINT32 *GroupCount);
UINT32 GpioGetFirstGroup(VOID);
GPIO_PAD GpioMakePad(UINT32 Group, UINT32 PadNumber);
EFI_STATUS GpioGetPadSmiRegisters(UINT32 AbsoluteNumber, GPIO_PAD *Pad,
                                  UINT8 *PadIndex, UINT32 *SmiEnableAddress,
                                  UINT32 *SmiStatusAddress);

// The module's writable data: three caches, each filled by a lookup that
// finds a definite value. Declared here so that a loader can reset them.
extern PCH_SERIES mPchSeries;
extern PCH_GENERATION mPchGeneration;
extern UINT16 mAcpiBase;

TARVIK_END_C

#endif  // TARVIK_PCH_SUPPORT_LIB_H_
