// The callback for permanent memory.
#include "TarvikPeim.h"

TARVIK_BEGIN_C

// Not yet implemented: the callback makes no access for now.
EFI_STATUS EFIAPI MemoryInstalledCallback(
    CONST EFI_PEI_SERVICES **PeiServices,
    EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) PeiServices;
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  return EFI_SUCCESS;
}

TARVIK_END_C
