// The module's only way to the hardware and to the PEI Foundation.
//
// Two groups of functions. The target primitives (port I/O, plain volatile
// memory accesses, the compiler barrier, the flags register and the IDT
// register) have one implementation per build: inline assembly for IA32,
// forwarding to the simulated board for the host. Everything else here is
// written once on top of them and is the same in both builds.
#ifndef TARVIK_PLATFORM_ACCESS_LIB_H_
#define TARVIK_PLATFORM_ACCESS_LIB_H_

#include "Pei/PeiTypes.h"

// Physical base of the memory-mapped PCI configuration range.
#define PCI_EXPRESS_BASE_ADDRESS 0xE0000000u

#define PCI_CONFIG_ADDRESS_PORT 0x0CF8
#define PCI_CONFIG_DATA_PORT 0x0CFC
#define IO_DELAY_PORT 0x00ED

// Bit 9 of the flags register: maskable interrupts enabled.
#define EFLAGS_INTERRUPT_ENABLE 0x00000200u

TARVIK_BEGIN_C

// ---- Target primitives: one implementation per build --------------------

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
UINT8 IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoWrite32(UINT16 Port, UINT32 Value);

// One plain access of the stated width at a physical address, with no fence.
UINT8 VolatileRead8(UINT32 Address);
UINT16 VolatileRead16(UINT32 Address);
UINT32 VolatileRead32(UINT32 Address);
VOID VolatileWrite8(UINT32 Address, UINT8 Value);
VOID VolatileWrite16(UINT32 Address, UINT16 Value);
VOID VolatileWrite32(UINT32 Address, UINT32 Value);

// A point that no memory access is moved, merged or removed across. It emits
// no instruction.
VOID MemoryFence(VOID);

UINT32 ReadEflags(VOID);
VOID DisableInterrupts(VOID);
VOID EnableInterrupts(VOID);

// Stores the processor's IDT register at Idtr.
VOID ReadIdtr(IDT_PSEUDO_DESCRIPTOR *Idtr);

// ---- Written once on top of the primitives ------------------------------

VOID IoDelay(VOID);

UINT8 MmioRead8(UINT32 Address);
UINT16 MmioRead16(UINT32 Address);
UINT32 MmioRead32(UINT32 Address);
UINT8 MmioWrite8(UINT32 Address, UINT8 Value);
UINT16 MmioWrite16(UINT32 Address, UINT16 Value);
UINT32 MmioWrite32(UINT32 Address, UINT32 Value);
UINT32 MmioAnd32(UINT32 Address, UINT32 AndData);

UINT16 PciLegacyRead16(UINT32 Address);
UINT32 PciLegacyRead32(UINT32 Address);
UINT32 PciExpressAddress(UINT32 Bus, UINT32 Device, UINT32 Function);

// ---- PEI services, found through the IDT on every call ------------------

CONST EFI_PEI_SERVICES **GetPeiServices(VOID);
EFI_STATUS PeiNotifyPpi(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS PeiGetBootMode(EFI_BOOT_MODE *BootMode);

TARVIK_END_C

#endif  // TARVIK_PLATFORM_ACCESS_LIB_H_
