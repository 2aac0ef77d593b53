// Host primitives: each forwards one access to the installed board.
#include <cstdlib>

#include "HostPlatform.h"
#include "Library/PlatformAccessLib.h"

namespace tarvik::host {
namespace {
HostPlatform *g_platform = nullptr;

HostPlatform &platform() {
  // A primitive called with no board installed is a fault of the caller.
  if (g_platform == nullptr) std::abort();
  return *g_platform;
}
}  // namespace

void set_host_platform(HostPlatform *platform) { g_platform = platform; }
}  // namespace tarvik::host

using tarvik::host::platform;

TARVIK_BEGIN_C

UINT8 IoRead8(UINT16 Port) {
  return static_cast<UINT8>(platform().io_read(Port, 8));
}
UINT16 IoRead16(UINT16 Port) {
  return static_cast<UINT16>(platform().io_read(Port, 16));
}
UINT32 IoRead32(UINT16 Port) { return platform().io_read(Port, 32); }

UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  platform().io_write(Port, 8, Value);
  return Value;
}

UINT32 IoWrite32(UINT16 Port, UINT32 Value) {
  platform().io_write(Port, 32, Value);
  return Value;
}

UINT8 VolatileRead8(UINT32 Address) {
  return static_cast<UINT8>(platform().mem_read(Address, 8));
}
UINT16 VolatileRead16(UINT32 Address) {
  return static_cast<UINT16>(platform().mem_read(Address, 16));
}
UINT32 VolatileRead32(UINT32 Address) {
  return platform().mem_read(Address, 32);
}
VOID VolatileWrite8(UINT32 Address, UINT8 Value) {
  platform().mem_write(Address, 8, Value);
}
VOID VolatileWrite16(UINT32 Address, UINT16 Value) {
  platform().mem_write(Address, 16, Value);
}
VOID VolatileWrite32(UINT32 Address, UINT32 Value) {
  platform().mem_write(Address, 32, Value);
}

// Calls into the board are opaque to the compiler, which already keeps them
// in order; nothing more is needed for the barrier.
VOID MemoryFence(VOID) {}

UINT32 ReadEflags(VOID) { return platform().read_eflags(); }
VOID DisableInterrupts(VOID) { platform().disable_interrupts(); }
VOID EnableInterrupts(VOID) { platform().enable_interrupts(); }

VOID ReadIdtr(IDT_PSEUDO_DESCRIPTOR *Idtr) {
  std::uint16_t limit = 0;
  std::uintptr_t base = 0;
  platform().read_idtr(limit, base);
  Idtr->Limit = limit;
  Idtr->Base = base;
}

TARVIK_END_C
