// Upper-bank CMOS bytes and bit fields, through index port 0x72 and data port
// 0x73. Every access leaves the index port at 0x00.
#include "Library/PlatformAccessLib.h"
#include "TarvikPeim.h"

namespace {

// 2^Width - 1 in 8 bits: Width 8 gives 0xFF.
UINT8 FieldMask(UINT8 Width) { return (UINT8)((1u << Width) - 1u); }

}  // namespace

TARVIK_BEGIN_C

VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(CMOS_INDEX_PORT, (UINT8)(Index | CMOS_UPPER_BANK_SELECT));
  IoDelay();
  IoWrite8(CMOS_DATA_PORT, Value);
  IoDelay();
  IoWrite8(CMOS_INDEX_PORT, 0x00);
}

UINT8 CmosRead(UINT8 Index) {
  IoWrite8(CMOS_INDEX_PORT, (UINT8)(Index | CMOS_UPPER_BANK_SELECT));
  IoDelay();
  UINT8 Value = IoRead8(CMOS_DATA_PORT);
  IoDelay();
  IoWrite8(CMOS_INDEX_PORT, 0x00);
  return Value;
}

// A field of 1 to 8 bits at a CMOS bit address; it may cross into the next
// byte, whose index wraps in 8 bits. A Width above 8 describes no field: the
// call makes no access at all.
//
// Shifted to its place, the field spans at most 16 bits: its low byte goes
// into the first CMOS byte and what remains into the next one, each by
// read-modify-write. The first byte is always written, so a field of width 0
// still reads and rewrites it unchanged.
VOID CmosWriteBits(UINT32 BitOffset, UINT8 Width, UINT8 Value) {
  if (Width > 8) {
    return;
  }
  UINT32 Shift = BitOffset & 7;
  UINT32 Mask = (UINT32)FieldMask(Width) << Shift;
  UINT32 Bits = ((UINT32)Value << Shift) & Mask;
  UINT8 ByteIndex = (UINT8)(BitOffset >> 3);
  do {
    UINT8 Old = CmosRead(ByteIndex);
    CmosWrite(ByteIndex, (UINT8)((Old & ~Mask) | Bits));
    Mask >>= 8;
    Bits >>= 8;
    ++ByteIndex;
  } while (Mask != 0);
}

// As CmosWriteBits: a Width above 8 makes no access and reads as 0.
UINT8 CmosReadBits(UINT32 BitOffset, UINT8 Width) {
  if (Width > 8) {
    return 0;
  }
  UINT8 ByteIndex = (UINT8)(BitOffset >> 3);
  UINT8 Shift = (UINT8)(BitOffset & 7);

  if (Width <= 8 - Shift) {
    return (UINT8)((CmosRead(ByteIndex) >> Shift) & FieldMask(Width));
  }

  UINT8 First = (UINT8)(8 - Shift);
  UINT8 Second = (UINT8)(Width - First);
  UINT8 Low = (UINT8)(CmosRead(ByteIndex) >> Shift);
  UINT8 High = (UINT8)(CmosRead((UINT8)(ByteIndex + 1)) & FieldMask(Second));
  return (UINT8)(Low | (High << First));
}

TARVIK_END_C
