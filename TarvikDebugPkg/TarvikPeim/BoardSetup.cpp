// The first entry stage: open the board controller's I/O block and the
// memory window on LPC, configure the controller, and tell the EC about an
// S3 resume. No status but the S3 test's is looked at: a refused window
// changes nothing in the order or number of the later steps.
#include "Library/PchSupportLib.h"
#include "TarvikPeim.h"

TARVIK_BEGIN_C

// A 32-byte window at the start of the 64-byte block holding Address: for
// an address in the block's upper half the window misses it. The module
// passes only 0x250, whose window 0x240-0x25F holds the EC's four ports.
EFI_STATUS LpcOpenIoBlock(UINT16 Address) {
  return LpcSetGenericIoWindow((UINT16)(Address & BOARD_IO_BLOCK_ALIGN_MASK),
                               BOARD_IO_BLOCK_LENGTH);
}

EFI_STATUS EarlyBoardSetup(EFI_PEI_FILE_HANDLE FileHandle,
                           CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  LpcOpenIoBlock(BOARD_IO_BLOCK_ADDRESS);
  EcConfigureLogicalDevice();
  LpcSetGenericMemoryWindow(BOARD_MEMORY_WINDOW);
  // The notice is the stage's last act, after both windows are open.
  if (PmIsS3Resume() == TRUE) {
    EcSendS3ResumeNotice();
  }
  return EFI_SUCCESS;
}

TARVIK_END_C
