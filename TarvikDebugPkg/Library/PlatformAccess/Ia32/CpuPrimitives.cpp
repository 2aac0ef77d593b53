// IA32 primitives: one instruction (or one volatile access) each.
//
// Port accesses carry a "memory" clobber so that the compiler keeps them in
// program order with the MMIO accesses around them.
#include "Library/PlatformAccessLib.h"

#if !defined(__i386__)
#error "this file is for the IA32 image only"
#endif

TARVIK_BEGIN_C

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  // The N constraint lets a constant port from 0 to 255 be encoded as an immediate; a port such as
  // 0x25D has to go through DX, which %w1 prints by its 16-bit name.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}

UINT32 IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}

UINT8 VolatileRead8(UINT32 Address) {
  return *(volatile UINT8 *)(UINTN)Address;
}

UINT16 VolatileRead16(UINT32 Address) {
  return *(volatile UINT16 *)(UINTN)Address;
}

UINT32 VolatileRead32(UINT32 Address) {
  return *(volatile UINT32 *)(UINTN)Address;
}

VOID VolatileWrite8(UINT32 Address, UINT8 Value) {
  *(volatile UINT8 *)(UINTN)Address = Value;
}

VOID VolatileWrite16(UINT32 Address, UINT16 Value) {
  *(volatile UINT16 *)(UINTN)Address = Value;
}

VOID VolatileWrite32(UINT32 Address, UINT32 Value) {
  *(volatile UINT32 *)(UINTN)Address = Value;
}

// Emits no instruction. It stops the compiler from moving memory accesses across this point but
// does not wait for a posted write, so PcrWrite adds a register read for that.
VOID MemoryFence(VOID) { __asm__ __volatile__("" : : : "memory"); }

UINT32 ReadEflags(VOID) {
  UINT32 Flags;
  // The result must be a register: a stack operand addressed through ESP would shift between the
  // push and the pop.
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(Flags) : : "memory");
  return Flags;
}

VOID DisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }

VOID EnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }

VOID ReadIdtr(IDT_PSEUDO_DESCRIPTOR *Idtr) {
  // In 32-bit mode sidt stores six bytes, the 16-bit limit and then the 32-bit base, so the
  // descriptor's fields must lie in that order without padding.
  __asm__ __volatile__("sidt %0" : "=m"(*Idtr) : : "memory");
}

TARVIK_END_C
