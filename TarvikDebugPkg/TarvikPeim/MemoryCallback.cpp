// The callback for permanent memory: consume the one-shot CMOS request, arm
// the SMI of GPIO pad 70 when the request meets an S3 resume, and write the
// EC RAM flag in every case.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"
#include "TarvikPeim.h"

TARVIK_BEGIN_C

EFI_STATUS EFIAPI MemoryInstalledCallback(
    EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
    VOID *Ppi) {
  (VOID) PeiServices;
  (VOID) NotifyDescriptor;
  (VOID) Ppi;

  if (CmosReadBits(CMOS_PAD_SMI_REQUEST_BIT, 1) == 1) {
    // Consumed before anything else happens, whatever the boot mode.
    CmosWriteBits(CMOS_PAD_SMI_REQUEST_BIT, 1, 0);
    EFI_BOOT_MODE BootMode;
    if (PeiGetBootMode(&BootMode) == EFI_SUCCESS &&
        BootMode == BOOT_ON_S3_RESUME) {
      GPIO_PAD Pad;
      UINT8 PadIndex;
      UINT32 SmiEnable;
      UINT32 SmiStatus;
      if (GpioGetPadSmiRegisters(PAD_SMI_GPIO_NUMBER, &Pad, &PadIndex,
                                 &SmiEnable, &SmiStatus) == EFI_SUCCESS) {
        // Plain read-then-write of each whole register, every other bit
        // written back as read: enable first, then status.
        UINT32 Mask = (UINT32)1 << PadIndex;
        VolatileWrite32(SmiEnable, VolatileRead32(SmiEnable) | Mask);
        VolatileWrite32(SmiStatus, VolatileRead32(SmiStatus) | Mask);
      }
    }
  }

  EcWriteRam(EC_RAM_BOARD_FLAG_ADDRESS, EC_RAM_BOARD_FLAG_VALUE);
  return EFI_SUCCESS;
}

TARVIK_END_C
