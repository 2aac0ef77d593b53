// The PCH's private configuration space: one 64 KiB register space per
// port id in the window at 0xFD000000.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"

namespace {

// Reading this register after a write holds the CPU until the posted write
// has reached its unit.
constexpr UINT8 kPidTrailingRead = 0xC7;
constexpr UINT16 kTrailingReadOffset = 0x3418;

bool PcrAligned(UINT16 Offset, UINT32 Size) {
  return (Offset & (Size - 1)) == 0;
}

bool PcrSizeSupported(UINT32 Size) {
  return Size == 1 || Size == 2 || Size == 4;
}

}  // namespace

TARVIK_BEGIN_C

UINT32 PcrAddress(UINT8 PortId, UINT16 Offset) {
  return PCR_BASE_ADDRESS | ((UINT32)PortId << 16) | Offset;
}

// The buffer gets exactly Size bytes, stored one by one: it need not be
// aligned, and nothing past Size is written.
EFI_STATUS PcrRead(UINT8 PortId, UINT16 Offset, UINT32 Size, VOID *Buffer) {
  if (!PcrAligned(Offset, Size) || !PcrSizeSupported(Size)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Address = PcrAddress(PortId, Offset);
  UINT32 Value;
  if (Size == 1) {
    Value = MmioRead8(Address);
  } else if (Size == 2) {
    Value = MmioRead16(Address);
  } else {
    Value = MmioRead32(Address);
  }
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Size; ++Index) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
  return EFI_SUCCESS;
}

EFI_STATUS PcrRead32(UINT8 PortId, UINT16 Offset, UINT32 *Data) {
  return PcrRead(PortId, Offset, 4, Data);
}

EFI_STATUS PcrWrite(UINT8 PortId, UINT16 Offset, UINT32 Size, UINT32 Data) {
  if (!PcrAligned(Offset, Size) || !PcrSizeSupported(Size)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Address = PcrAddress(PortId, Offset);
  if (Size == 1) {
    MmioWrite8(Address, (UINT8)Data);
  } else if (Size == 2) {
    MmioWrite16(Address, (UINT16)Data);
  } else {
    MmioWrite32(Address, Data);
  }
  MmioRead32(PcrAddress(kPidTrailingRead, kTrailingReadOffset));
  return EFI_SUCCESS;
}

EFI_STATUS PcrWrite32(UINT8 PortId, UINT16 Offset, UINT32 Data) {
  return PcrWrite(PortId, Offset, 4, Data);
}

TARVIK_END_C
