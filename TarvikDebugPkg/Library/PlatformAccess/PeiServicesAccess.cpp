// The PEI services, found through the IDT on every call.
//
// The PEI Foundation keeps the services pointer in the pointer-sized word
// just below the IDT's first entry. Nothing here caches it: each call reads
// the IDT register again, so a moved IDT or a new pointer is seen at once.
#include "Library/PlatformAccessLib.h"

TARVIK_BEGIN_C

CONST EFI_PEI_SERVICES **GetPeiServices(VOID) {
  IDT_PSEUDO_DESCRIPTOR Idtr;
  ReadIdtr(&Idtr);
  return *(CONST EFI_PEI_SERVICES ***)(Idtr.Base - sizeof(UINTN));
}

EFI_STATUS PeiNotifyPpi(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  return (*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

EFI_STATUS PeiGetBootMode(EFI_BOOT_MODE *BootMode) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServices();
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}

TARVIK_END_C
