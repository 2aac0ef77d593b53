// The PEI Foundation's types that this module uses, in their 32-bit layout.
//
// Written from the UEFI Platform Initialization specification (PEI phase):
// the services table, the notify descriptor, the boot mode and the image of
// the processor's IDT register through which the services are found. In an
// EDK II build MdePkg's PiPei.h defines the PI specification's own types, and
// only the IDT register's image and the checks below are this header's.
#ifndef TARVIK_PEI_TYPES_H_
#define TARVIK_PEI_TYPES_H_

#include "TarvikBase.h"

#if !TARVIK_MDEPKG_TYPES

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION ((EFI_BOOT_MODE)0x00)
#define BOOT_ON_S3_RESUME ((EFI_BOOT_MODE)0x11)

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// The PEI Foundation hands a notify function the services pointer without
// const, unlike the services themselves; the descriptor's GUID pointer is
// not const either. Both are the PI specification's types, which a firmware
// build's descriptors and callbacks must have.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    struct EFI_PEI_SERVICES **PeiServices,
    struct EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(
    CONST struct EFI_PEI_SERVICES **PeiServices,
    CONST struct EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(
    CONST struct EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);

// Services this module never calls keep their slots as untyped pointers so
// that the two it does call land at their offsets.
typedef VOID *EFI_PEI_UNUSED_SERVICE;

typedef struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_UNUSED_SERVICE InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_UNUSED_SERVICE LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
} EFI_PEI_SERVICES;

#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

typedef struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
} EFI_PEI_NOTIFY_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(
    EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

#endif  // !TARVIK_MDEPKG_TYPES

// EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI
#if !defined(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID)
// clang-format off
#define EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID \
  {0xf894643d, 0xc449, 0x42d1, {0x8e, 0xa8, 0x85, 0xbd, 0xd8, 0xc6, 0x5b, 0xde}}
// clang-format on
#endif

// The image that the store-IDT-register instruction writes: the limit, then
// the base. On IA32 the base is 32 bits; the host build widens it to the
// pointer width, as a 64-bit processor does.
#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINTN Base;
} IDT_PSEUDO_DESCRIPTOR;
#pragma pack(pop)

// The values and the 32-bit layout the module and the PEI Foundation share,
// checked against whichever definitions this build has.
static_assert(sizeof(EFI_BOOT_MODE) == 4, "EFI_BOOT_MODE is 32 bits");
static_assert(BOOT_ON_S3_RESUME == 0x11, "S3 resume boot mode");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header is 24 bytes");
static_assert(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK == 0x20 &&
                  EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST == 0x80000000u,
              "notify descriptor flags");

#if defined(__i386__)
static_assert(sizeof(IDT_PSEUDO_DESCRIPTOR) == 6, "IDTR image is 6 bytes");
static_assert(__builtin_offsetof(IDT_PSEUDO_DESCRIPTOR, Base) == 2,
              "IDT base at byte 2");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24,
              "NotifyPpi at 0x24");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28,
              "GetBootMode at 0x28");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12,
              "notify descriptor is three 32-bit fields");
static_assert(__builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4 &&
                  __builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8,
              "notify descriptor field offsets");
#endif

#endif  // TARVIK_PEI_TYPES_H_
