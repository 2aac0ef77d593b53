// The EC's command channel (data 0x25C, command/status 0x25D) and the board
// controller's configuration pair (index 0x25E, data 0x25F). The module only
// sends: it never reads a reply from the EC.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"
#include "TarvikPeim.h"

TARVIK_BEGIN_C

// The delay comes before every status read, the first one included. An EC
// that is absent, hung or in reset keeps the bit set (an undecoded port
// reads all ones), so the wait is bounded.
EFI_STATUS EcWaitInputEmpty(VOID) {
  for (UINT32 Poll = 0; Poll < EC_WAIT_POLL_LIMIT; Poll++) {
    IoDelay();
    if ((IoRead8(EC_COMMAND_PORT) & EC_STATUS_INPUT_FULL) == 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

// Each byte waits for its own empty input buffer; after a timeout the rest of
// the command is abandoned, so the EC never sees a byte it was not ready for.
EFI_STATUS EcCommand1(UINT8 Command, UINT8 Data) {
  if (EcWaitInputEmpty() != EFI_SUCCESS) return EFI_TIMEOUT;
  IoWrite8(EC_COMMAND_PORT, Command);
  if (EcWaitInputEmpty() != EFI_SUCCESS) return EFI_TIMEOUT;
  IoWrite8(EC_DATA_PORT, Data);
  return EFI_SUCCESS;
}

EFI_STATUS EcCommand2(UINT8 Command, UINT8 Data1, UINT8 Data2) {
  if (EcCommand1(Command, Data1) != EFI_SUCCESS) return EFI_TIMEOUT;
  if (EcWaitInputEmpty() != EFI_SUCCESS) return EFI_TIMEOUT;
  IoWrite8(EC_DATA_PORT, Data2);
  return EFI_SUCCESS;
}

EFI_STATUS EcSendS3ResumeNotice(VOID) {
  return EcCommand1(EC_CMD_S3_RESUME_NOTICE, EC_S3_RESUME_NOTICE_DATA);
}

// An interrupt handler or SMI handler that talks to the EC in the middle of
// this command would interleave its bytes with ours, so both are held off
// for the whole transaction: interrupts first, then SMIs, and restored in
// the same order. The restore happens on every path, a timeout included.
EFI_STATUS EcWriteRam(UINT16 Address, UINT8 Value) {
  UINT32 SavedSmiEnable = PmReadSmiEnable();
  UINT32 SavedFlags = ReadEflags();
  DisableInterrupts();
  PmClearGlobalSmiEnable();

  EFI_STATUS Status = EcCommand2(EC_CMD_WRITE_RAM, (UINT8)(Address >> 8),
                                 (UINT8)(Address & 0xFF));
  if (Status == EFI_SUCCESS) {
    Status = EcWaitInputEmpty();
  }
  if (Status == EFI_SUCCESS) {
    IoWrite8(EC_DATA_PORT, Value);
  }

  if ((SavedFlags & EFLAGS_INTERRUPT_ENABLE) != 0) {
    EnableInterrupts();
  }
  PmWriteSmiEnable(SavedSmiEnable);
  return Status;
}

// Plug and Play style configuration registers: 0x07 selects the logical
// device, bit 0 of 0x30 activates it, 0xF0 and above belong to the device.
// No configuration-mode entry or exit sequence is needed on this board.
VOID EcConfigureLogicalDevice(VOID) {
  IoWrite8(EC_CONFIG_INDEX_PORT, EC_CONFIG_LDN_SELECT);
  IoWrite8(EC_CONFIG_DATA_PORT, EC_BOARD_LDN);
  IoWrite8(EC_CONFIG_INDEX_PORT, EC_CONFIG_ACTIVATE);
  UINT8 Current = IoRead8(EC_CONFIG_DATA_PORT);
  IoWrite8(EC_CONFIG_DATA_PORT, (UINT8)(Current | 0x01));
  IoWrite8(EC_CONFIG_INDEX_PORT, 0xF5);
  IoWrite8(EC_CONFIG_DATA_PORT, 0x00);
  IoWrite8(EC_CONFIG_INDEX_PORT, 0xF6);
  IoWrite8(EC_CONFIG_DATA_PORT, 0xFF);
  IoWrite8(EC_CONFIG_INDEX_PORT, 0xFC);
  IoWrite8(EC_CONFIG_DATA_PORT, 0x00);
}

TARVIK_END_C
