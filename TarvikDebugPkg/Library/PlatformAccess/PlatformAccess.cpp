// Fenced MMIO, the delay port and PCI configuration addressing, written once
// over the target primitives.
#include "Library/PlatformAccessLib.h"

TARVIK_BEGIN_C

VOID IoDelay(VOID) { IoWrite8(IO_DELAY_PORT, 0x00); }

// Every MMIO access is bracketed by a fence so that the compiler can neither
// merge it with a neighbour nor move another memory access across it.

UINT8 MmioRead8(UINT32 Address) {
  MemoryFence();
  UINT8 Value = VolatileRead8(Address);
  MemoryFence();
  return Value;
}

UINT16 MmioRead16(UINT32 Address) {
  MemoryFence();
  UINT16 Value = VolatileRead16(Address);
  MemoryFence();
  return Value;
}

UINT32 MmioRead32(UINT32 Address) {
  MemoryFence();
  UINT32 Value = VolatileRead32(Address);
  MemoryFence();
  return Value;
}

UINT8 MmioWrite8(UINT32 Address, UINT8 Value) {
  MemoryFence();
  VolatileWrite8(Address, Value);
  MemoryFence();
  return Value;
}

UINT16 MmioWrite16(UINT32 Address, UINT16 Value) {
  MemoryFence();
  VolatileWrite16(Address, Value);
  MemoryFence();
  return Value;
}

UINT32 MmioWrite32(UINT32 Address, UINT32 Value) {
  MemoryFence();
  VolatileWrite32(Address, Value);
  MemoryFence();
  return Value;
}

UINT32 MmioAnd32(UINT32 Address, UINT32 AndData) {
  return MmioWrite32(Address, MmioRead32(Address) & AndData);
}

// Configuration mechanism #1: the address goes to 0xCF8 and stays there.
UINT16 PciLegacyRead16(UINT32 Address) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, Address);
  return IoRead16(PCI_CONFIG_DATA_PORT);
}

UINT32 PciLegacyRead32(UINT32 Address) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, Address);
  return IoRead32(PCI_CONFIG_DATA_PORT);
}

UINT32 PciExpressAddress(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return PCI_EXPRESS_BASE_ADDRESS + ((Bus * 32 + Device) * 8 + Function) * 4096;
}

TARVIK_END_C
