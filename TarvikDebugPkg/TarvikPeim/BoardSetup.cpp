// The first entry stage: LPC windows, the board controller and the S3 notice.
#include "TarvikPeim.h"

TARVIK_BEGIN_C

// Not yet implemented: this stage makes no access for now.
EFI_STATUS EarlyBoardSetup(EFI_PEI_FILE_HANDLE FileHandle,
                           CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  return EFI_SUCCESS;
}

TARVIK_END_C
