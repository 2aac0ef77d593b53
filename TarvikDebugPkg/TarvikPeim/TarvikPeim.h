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

// Status bit 1: the EC has not yet taken the last byte written to it.
#define EC_STATUS_INPUT_FULL 0x02
// How often the input-buffer wait polls before it gives up. Each poll is one
// write to the delay port and one status read, about 2 us on an LPC bus, so
// an EC that never empties its buffer costs about 100 ms, not the boot.
#define EC_WAIT_POLL_LIMIT 50000u

#define EC_CMD_S3_RESUME_NOTICE 0xB2
#define EC_S3_RESUME_NOTICE_DATA 0x16
#define EC_CMD_WRITE_RAM 0x81

// The board controller's logical device that the module configures.
#define EC_CONFIG_LDN_SELECT 0x07
#define EC_CONFIG_ACTIVATE 0x30
#define EC_BOARD_LDN 0x0F

// ---- Board flow ------------------------------------------------------------

#define BOARD_IO_BLOCK_ADDRESS 0x250
#define BOARD_IO_BLOCK_ALIGN_MASK 0xFFC0
#define BOARD_IO_BLOCK_LENGTH 0x20
#define BOARD_MEMORY_WINDOW 0xFEFF0000u
#define PAD_SMI_GPIO_NUMBER 70
#define EC_RAM_BOARD_FLAG_ADDRESS 0x07F5
#define EC_RAM_BOARD_FLAG_VALUE 0x00

TARVIK_BEGIN_C

EFI_STATUS EFIAPI TarvikPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                  CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS EarlyBoardSetup(EFI_PEI_FILE_HANDLE FileHandle,
                           CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS CmosDefaultsStage(EFI_PEI_FILE_HANDLE FileHandle,
                             CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS ReservedEntryStage(EFI_PEI_FILE_HANDLE FileHandle,
                              CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI
MemoryInstalledCallback(EFI_PEI_SERVICES **PeiServices,
                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

extern CONST EFI_PEI_NOTIFY_DESCRIPTOR mMemoryInstalledNotify;
extern CONST EFI_GUID mPermanentMemoryInstalledPpiGuid;

UINT8 CmosRead(UINT8 Index);
VOID CmosWrite(UINT8 Index, UINT8 Value);
UINT8 CmosReadBits(UINT32 BitOffset, UINT8 Width);
VOID CmosWriteBits(UINT32 BitOffset, UINT8 Width, UINT8 Value);
VOID CmosLoadDefaults(VOID);

extern CONST CMOS_DEFAULT_ENTRY mCmosDefaults[];

EFI_STATUS EcWaitInputEmpty(VOID);
EFI_STATUS EcCommand1(UINT8 Command, UINT8 Data);
EFI_STATUS EcCommand2(UINT8 Command, UINT8 Data1, UINT8 Data2);
EFI_STATUS EcSendS3ResumeNotice(VOID);
EFI_STATUS EcWriteRam(UINT16 Address, UINT8 Value);
VOID EcConfigureLogicalDevice(VOID);

EFI_STATUS LpcOpenIoBlock(UINT16 Address);

TARVIK_END_C

#endif  // TARVIK_PEIM_H_
