// The board's default settings in CMOS bytes 0xE0 to 0xFF, restored when
// their signature is missing.
#include "Library/PlatformAccessLib.h"
#include "TarvikPeim.h"

TARVIK_BEGIN_C

// Offsets are relative to CMOS_SETTINGS_BASE_BIT (bit 0 of byte 0xE0). Every
// field is written by read-modify-write in this order; the signature comes
// last, so an interrupted restore never leaves it valid.
constexpr CMOS_DEFAULT_ENTRY mCmosDefaults[] = {
    {0x40, 8, 0x01},  // byte 0xE8
    {0x48, 1, 1},     // byte 0xE9 bit 0
    {0x49, 1, 1},     // byte 0xE9 bit 1
    {0x4A, 1, 1},     // byte 0xE9 bit 2
    {0x4B, 1, 1},     // byte 0xE9 bit 3
    {0x4C, 1, 1},     // byte 0xE9 bit 4
    {0x4D, 1, 1},     // byte 0xE9 bit 5
    {0x50, 8, 0x00},  // byte 0xEA
    {0x60, 1, 1},     // byte 0xEC bit 0
    {0x61, 1, 0},     // byte 0xEC bit 1
    {0x70, 8, 0x00},  // byte 0xEE
    {CMOS_PAD_SMI_REQUEST_BIT - CMOS_SETTINGS_BASE_BIT, 1, 0},  // request bit
    {(CMOS_SIGNATURE_INDEX * 8) - CMOS_SETTINGS_BASE_BIT, 8, CMOS_SIGNATURE},
    {CMOS_DEFAULT_END, 0xFF, 0xFF},
};

TARVIK_END_C

namespace {

constexpr UINT32 kDefaultEntries =
    sizeof(mCmosDefaults) / sizeof(mCmosDefaults[0]) - 1;

constexpr bool TerminatedOnlyAtEnd() {
  for (UINT32 I = 0; I < kDefaultEntries; I++) {
    if (mCmosDefaults[I].BitOffset == CMOS_DEFAULT_END) return false;
  }
  return mCmosDefaults[kDefaultEntries].BitOffset == CMOS_DEFAULT_END;
}

constexpr bool EveryEntryFitsOneByte() {
  for (UINT32 I = 0; I < kDefaultEntries; I++) {
    CONST CMOS_DEFAULT_ENTRY &E = mCmosDefaults[I];
    if (E.Width < 1 || E.Width > 8 || (E.BitOffset & 7) + E.Width > 8) {
      return false;
    }
    // Inside the 32-byte settings region.
    if (E.BitOffset >= CMOS_SETTINGS_BYTES * 8) return false;
  }
  return true;
}

constexpr bool SignatureIsLast() {
  CONST CMOS_DEFAULT_ENTRY &Last = mCmosDefaults[kDefaultEntries - 1];
  return CMOS_SETTINGS_BASE_BIT + Last.BitOffset == CMOS_SIGNATURE_INDEX * 8u &&
         Last.Width == 8 && Last.Value == CMOS_SIGNATURE;
}

static_assert(TerminatedOnlyAtEnd(), "one terminator, at the end");
static_assert(kDefaultEntries <= 255, "the walk counts entries in 8 bits");
static_assert(EveryEntryFitsOneByte(), "no default entry spans two bytes");
static_assert(SignatureIsLast(), "the signature is written last");

}  // namespace

TARVIK_BEGIN_C

VOID CmosLoadDefaults(VOID) {
  if (CmosRead(CMOS_SIGNATURE_INDEX) == CMOS_SIGNATURE) {
    return;
  }
  // Clearing first also clears the signature, so from here on a cut leaves
  // the region invalid until the very last write.
  for (UINT32 I = 0; I < CMOS_SETTINGS_BYTES; I++) {
    CmosWrite((UINT8)(CMOS_SETTINGS_FIRST_INDEX + I), 0x00);
  }
  for (UINT8 I = 0; mCmosDefaults[I].BitOffset != CMOS_DEFAULT_END; I++) {
    CONST CMOS_DEFAULT_ENTRY &E = mCmosDefaults[I];
    CmosWriteBits(CMOS_SETTINGS_BASE_BIT + E.BitOffset, E.Width, E.Value);
  }
}

EFI_STATUS CmosDefaultsStage(EFI_PEI_FILE_HANDLE FileHandle,
                             CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  CmosLoadDefaults();
  return EFI_SUCCESS;
}

TARVIK_END_C
