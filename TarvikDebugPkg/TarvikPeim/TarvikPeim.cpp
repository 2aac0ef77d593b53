// The module's entry point: three stages in a fixed order, then one
// registration for permanent memory.
#include "TarvikPeim.h"

#include "Library/PlatformAccessLib.h"

TARVIK_BEGIN_C

CONST EFI_GUID mPermanentMemoryInstalledPpiGuid =
    EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;

// The PEI Foundation keeps a pointer to this descriptor after the
// registration, so it is constant data of the image. The terminate flag on
// the first entry makes the list exactly one descriptor long. The
// descriptor's GUID field is not const, but the PEI Foundation only reads
// through it, so the GUID stays constant data too.
CONST EFI_PEI_NOTIFY_DESCRIPTOR mMemoryInstalledNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
        EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&mPermanentMemoryInstalledPpiGuid),
    MemoryInstalledCallback,
};

EFI_STATUS ReservedEntryStage(EFI_PEI_FILE_HANDLE FileHandle,
                              CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  return EFI_SUCCESS;
}

// Each stage runs whatever the one before it returned. The module has no
// constructors, so the constructor step of a PEIM entry has nothing to run.
EFI_STATUS EFIAPI TarvikPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                  CONST EFI_PEI_SERVICES **PeiServices) {
  EarlyBoardSetup(FileHandle, PeiServices);
  CmosDefaultsStage(FileHandle, PeiServices);
  ReservedEntryStage(FileHandle, PeiServices);
  // The registration finds the services table through the IDT itself; the
  // PeiServices argument is not used for it.
  PeiNotifyPpi(&mMemoryInstalledNotify);
  return EFI_SUCCESS;
}

TARVIK_END_C
