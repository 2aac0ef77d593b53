// The LPC bridge's four generic I/O decode windows and its generic memory
// window, each mirrored into the DMI unit so that upstream cycles take the
// same route. The registers are the only state: every call reads them anew.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"

namespace {

constexpr UINT32 kGenIoDecode0 = 0x84;  // slots at 0x84, 0x88, 0x8C, 0x90
constexpr UINT32 kGenMemRange = 0x98;
constexpr UINT32 kLpcIoSlots = 4;

constexpr UINT16 kDmiControl = 0x2234;
constexpr UINT32 kDmiLock = 0x80000000;
constexpr UINT16 kDmiIoMirror0 = 0x2730;
constexpr UINT16 kDmiMemMirror = 0x2740;

constexpr UINT32 kMaxIoWindow = 0x100;
constexpr UINT32 kLegacyLimit = 0x100;

// Below port 0x100 a window may only lie inside one of the legacy ranges
// that the bridge is allowed to pass on to LPC.
struct LPC_LEGACY_IO_RANGE {
  UINT8 First;
  UINT8 Length;
};

constexpr LPC_LEGACY_IO_RANGE mLpcLegacyIoRanges[] = {
    {0x00, 0x20}, {0x44, 0x08}, {0x54, 0x0C},
    {0x68, 0x08}, {0x80, 0x10}, {0xC0, 0x40},
};
constexpr UINT32 kLegacyRangeCount =
    sizeof(mLpcLegacyIoRanges) / sizeof(mLpcLegacyIoRanges[0]);

constexpr bool LegacyRangeIs(UINT32 Index, UINT32 First, UINT32 Last) {
  return mLpcLegacyIoRanges[Index].First == First &&
         UINT32{mLpcLegacyIoRanges[Index].First} +
                 mLpcLegacyIoRanges[Index].Length - 1 ==
             Last;
}

static_assert(sizeof(LPC_LEGACY_IO_RANGE) == 2 && kLegacyRangeCount == 6,
              "six two-byte records");
static_assert(LegacyRangeIs(0, 0x00, 0x1F) && LegacyRangeIs(1, 0x44, 0x4B) &&
                  LegacyRangeIs(2, 0x54, 0x5F) &&
                  LegacyRangeIs(3, 0x68, 0x6F) &&
                  LegacyRangeIs(4, 0x80, 0x8F) && LegacyRangeIs(5, 0xC0, 0xFF),
              "the legacy ranges, in order");

UINT32 LpcBridgeRegister(UINT32 Offset) {
  return PciExpressAddress(0, 31, 0) + Offset;
}

bool LpcInLegacyRange(UINT32 Start, UINT32 End) {
  for (UINT32 Index = 0; Index < kLegacyRangeCount; ++Index) {
    UINT32 First = mLpcLegacyIoRanges[Index].First;
    if (First <= Start && First + mLpcLegacyIoRanges[Index].Length >= End) {
      return true;
    }
  }
  return false;
}

bool LpcDmiLocked() {
  UINT32 Control = 0;
  PcrRead32(PID_DMI, kDmiControl, &Control);
  return (Control & kDmiLock) != 0;
}

// The mask field holds bits 7:2 of Length - 1, so only a power-of-two
// length of at most 0x100 describes one contiguous block. Length 0 wraps
// Length - 1 past the bound; tested this way, the compiler does not turn the
// power-of-two test into a bit count, which IA32 has no short instruction for.
bool LpcLengthEncodable(UINT32 Length) {
  return Length - 1 < kMaxIoWindow && (Length & (Length - 1)) == 0;
}

// The bridge ignores the address bits that the mask sets, so a window
// decodes the Length-aligned block around its base. A widened window must
// be exactly such a block, or it would drop ports of the window it replaces.
bool LpcBlockEncodable(UINT32 Start, UINT32 Length) {
  return LpcLengthEncodable(Length) && (Start & (Length - 1)) == 0;
}

EFI_STATUS LpcProgramIoSlot(UINT32 Slot, UINT32 Address, UINT32 Length) {
  if (LpcDmiLocked()) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Value = (((Length - 1) & 0xFC) << 16) | Address | 1;
  MmioWrite32(LpcBridgeRegister(kGenIoDecode0 + 4 * Slot), Value);
  PcrWrite32(PID_DMI, (UINT16)(kDmiIoMirror0 + 4 * Slot), Value);
  return EFI_SUCCESS;
}

}  // namespace

TARVIK_BEGIN_C

EFI_STATUS LpcGetGenericIoWindows(LPC_GEN_IO_WINDOW *Windows) {
  if (Windows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Slot = 0; Slot < kLpcIoSlots; ++Slot) {
    UINT32 Value = MmioRead32(LpcBridgeRegister(kGenIoDecode0 + 4 * Slot));
    Windows[Slot].Base = Value & 0xFFFC;
    Windows[Slot].Length = ((Value >> 16) & 0xFC) + 4;
    Windows[Slot].Enable = Value & 1;
  }
  return EFI_SUCCESS;
}

// A request (Address, Length) ends at End = Address + Length, in 32 bits
// so that an end past 0xFFFF does not wrap. A window that already decodes
// the request is left alone; one that overlaps it is widened when the union
// is one block that the bridge can decode; otherwise the request gets a slot
// of its own.
EFI_STATUS LpcSetGenericIoWindow(UINT16 Address, UINT32 Length) {
  UINT32 Start = Address;
  UINT32 End = Start + Length;
  if (!LpcLengthEncodable(Length) || (Start & 3) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // One register decodes only a block aligned to its own size (at least
  // four ports): written for any other start, it would decode the block
  // around it instead. Refused before the legacy ranges are consulted, since
  // a range that holds the request may not hold the block.
  if (!LpcBlockEncodable(Start, Length < 4 ? 4 : Length)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Start < kLegacyLimit && !LpcInLegacyRange(Start, End)) {
    return EFI_INVALID_PARAMETER;
  }

  LPC_GEN_IO_WINDOW Windows[kLpcIoSlots];
  EFI_STATUS Status = LpcGetGenericIoWindows(Windows);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The search ends at the first window hit, so a later slot that already
  // decodes the request is not seen; the request may then find no free slot.
  for (UINT32 Slot = 0; Slot < kLpcIoSlots; ++Slot) {
    UINT32 Base = Windows[Slot].Base;
    // A free slot, or a disabled window: it decodes nothing, so it neither
    // holds the request nor is widened. A disabled window still owns its
    // slot, which is left as its owner wrote it.
    if (Base == 0 || Windows[Slot].Enable == 0) {
      continue;
    }
    UINT32 Limit = Base + Windows[Slot].Length;
    bool StartsInside = Base <= Start && Start < Limit;
    bool EndsInside = Base < End && End <= Limit;
    if (!StartsInside && !EndsInside) {
      continue;
    }
    // Only an aligned power-of-two window decodes Base to Limit - 1; any
    // other decodes some other set of ports, and is merged or bypassed.
    if (LpcBlockEncodable(Base, Windows[Slot].Length) && Start >= Base &&
        End <= Limit) {
      return EFI_SUCCESS;
    }
    UINT32 MergedStart = Start < Base ? Start : Base;
    UINT32 MergedEnd = End > Limit ? End : Limit;
    if (LpcBlockEncodable(MergedStart, MergedEnd - MergedStart)) {
      return LpcProgramIoSlot(Slot, MergedStart, MergedEnd - MergedStart);
    }
    // The union is no block the bridge can decode: written, it would stop
    // the other owner's window decoding some of its ports. Leave that
    // window alone and give the request a slot of its own.
    break;
  }

  for (UINT32 Slot = 0; Slot < kLpcIoSlots; ++Slot) {
    if (Windows[Slot].Base == 0) {
      return LpcProgramIoSlot(Slot, Start, Length);
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// The window is disabled before its base changes, so that it never decodes
// a mix of the old and the new base.
EFI_STATUS LpcSetGenericMemoryWindow(UINT32 Address) {
  if ((Address & 0xFFFF) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (LpcDmiLocked()) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Register = LpcBridgeRegister(kGenMemRange);
  MmioAnd32(Register, 0xFFFFFFFE);
  MmioWrite32(Register, Address | 1);
  PcrWrite32(PID_DMI, kDmiMemMirror, Address | 1);
  return EFI_SUCCESS;
}

TARVIK_END_C
