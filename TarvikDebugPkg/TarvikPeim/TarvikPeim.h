// The module's own functions: entry stages, board flow, CMOS store and the
// embedded controller channel.
#ifndef TARVIK_PEIM_H_
#define TARVIK_PEIM_H_

#include "Pei/PeiTypes.h"

// ---- CMOS settings store ---------------------------------------------------

#define CMOS_INDEX_PORT 0x72
#define CMOS_DATA_PORT 0x73
// Bit 7 of the index selects the upper bank's cell; indices below 0x80 alias.
#define CMOS_UPPER_BANK_SELECT 0x80

#define CMOS_SETTINGS_BASE_BIT 0x700u
#define CMOS_SIGNATURE_INDEX 0xF8
#define CMOS_SIGNATURE 0xA5
#define CMOS_PAD_SMI_REQUEST_BIT 0x788u
#define CMOS_SETTINGS_FIRST_INDEX 0xE0
#define CMOS_SETTINGS_BYTES 32
#define CMOS_DEFAULT_END 0xFFFFFFFFu

typedef struct {
  UINT32 BitOffset;  // relative to CMOS_SETTINGS_BASE_BIT
  UINT8 Width;
  UINT8 Value;
} CMOS_DEFAULT_ENTRY;

// ---- Embedded controller and board controller ------------------------------

#define EC_DATA_PORT 0x25C
#define EC_COMMAND_PORT 0x25D
#define EC_CONFIG_INDEX_PORT 0x25E
#define EC_CONFIG_DATA_PORT 0x25F

TARVIK_BEGIN_C

EFI_STATUS EFIAPI TarvikPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                  CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS EarlyBoardSetup(EFI_PEI_FILE_HANDLE FileHandle,
                           CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS CmosDefaultsStage(EFI_PEI_FILE_HANDLE FileHandle,
                             CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS ReservedEntryStage(EFI_PEI_FILE_HANDLE FileHandle,
                              CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI MemoryInstalledCallback(
    CONST EFI_PEI_SERVICES **PeiServices,
    EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

extern CONST EFI_PEI_NOTIFY_DESCRIPTOR mMemoryInstalledNotify;
extern CONST EFI_GUID mPermanentMemoryInstalledPpiGuid;

UINT8 CmosRead(UINT8 Index);
VOID CmosWrite(UINT8 Index, UINT8 Value);
UINT8 CmosReadBits(UINT32 BitOffset, UINT8 Width);
VOID CmosWriteBits(UINT32 BitOffset, UINT8 Width, UINT8 Value);
VOID CmosLoadDefaults(VOID);

extern CONST CMOS_DEFAULT_ENTRY mCmosDefaults[];

TARVIK_END_C

#endif  // TARVIK_PEIM_H_
