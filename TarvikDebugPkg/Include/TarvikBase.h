// Base types and status codes of the TarvikPeim package.
//
// The widths follow the UEFI conventions for a 32-bit processor. The host
// build of the same sources keeps every fixed-width type and only lets UINTN
// (and with it every pointer-sized field) follow the host's pointer width.
//
// Inside an EDK II build every file first sees MdePkg's Base.h and PiPei.h:
// the build force-includes its AutoGen.h, which brings them in. Their
// definitions of these names are the standard ones, so this header then
// defines only what is the package's own, and the checks at its end hold
// MdePkg's values to the ones the module relies on.
#ifndef TARVIK_BASE_H_
#define TARVIK_BASE_H_

// MdePkg's processor binding for IA32 names the processor it was set up for.
#if defined(MDE_CPU_IA32)
#define TARVIK_MDEPKG_TYPES 1
#else
#define TARVIK_MDEPKG_TYPES 0
#endif

#if !TARVIK_MDEPKG_TYPES

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef UINT8 BOOLEAN;
typedef void VOID;

#define CONST const
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The firmware calling convention: the C convention with every argument on
// the stack. The IA32 image passes arguments in registers between its own
// functions (-mregparm=3, which saves code), so every function and function
// pointer that crosses the boundary to the PEI Foundation says so.
#if defined(__i386__)
#define EFIAPI __attribute__((regparm(0)))
#else
#define EFIAPI
#endif

// EFI_STATUS is 32 bits wide in the IA32 image; the host build keeps the
// same width so that statuses compare equal across both builds.
typedef UINT32 EFI_STATUS;

#endif  // !TARVIK_MDEPKG_TYPES

#define EFI_ERROR_BIT 0x80000000u

#if !TARVIK_MDEPKG_TYPES

// clang-format off
#define EFI_ERROR(Status) (((Status) & EFI_ERROR_BIT) != 0)
// clang-format on

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ((EFI_STATUS)(EFI_ERROR_BIT | 2))
#define EFI_UNSUPPORTED ((EFI_STATUS)(EFI_ERROR_BIT | 3))
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)(EFI_ERROR_BIT | 9))
#define EFI_NOT_FOUND ((EFI_STATUS)(EFI_ERROR_BIT | 14))
#define EFI_TIMEOUT ((EFI_STATUS)(EFI_ERROR_BIT | 18))

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

#endif  // !TARVIK_MDEPKG_TYPES

// Whoever defined them, the types and values are the ones the module's
// callers and its image rely on.
static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2, "fixed widths");
static_assert(sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "fixed widths");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is pointer-sized");
static_assert(sizeof(BOOLEAN) == 1 && TRUE == 1 && FALSE == 0,
              "BOOLEAN is one byte, TRUE is 1");
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(sizeof(EFI_STATUS) >= 4, "EFI_STATUS holds 32 bits");
static_assert(EFI_SUCCESS == 0 && !EFI_ERROR(EFI_SUCCESS), "success is 0");
static_assert(EFI_INVALID_PARAMETER == 0x80000002u &&
                  EFI_UNSUPPORTED == 0x80000003u &&
                  EFI_OUT_OF_RESOURCES == 0x80000009u &&
                  EFI_NOT_FOUND == 0x8000000Eu && EFI_TIMEOUT == 0x80000012u,
              "error statuses");
static_assert(EFI_ERROR(EFI_INVALID_PARAMETER) && EFI_ERROR(EFI_TIMEOUT),
              "an error status has its high bit set");

#if defined(__i386__)
static_assert(sizeof(UINTN) == 4, "the IA32 build is 32-bit");
static_assert(sizeof(EFI_STATUS) == 4, "EFI_STATUS is 32 bits on IA32");
#endif

#if defined(__cplusplus)
#define TARVIK_EXTERN_C extern "C"
#define TARVIK_BEGIN_C extern "C" {
#define TARVIK_END_C }
#else
#define TARVIK_EXTERN_C extern
#define TARVIK_BEGIN_C
#define TARVIK_END_C
#endif

#endif  // TARVIK_BASE_H_
