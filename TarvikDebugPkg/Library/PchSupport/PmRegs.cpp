// ACPI power-management registers at the ACPI base.
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"

namespace {

// Configuration mechanism #1 addresses: bus 0, device 31.
constexpr UINT32 kPmcAcpiBaseConfig = 0x8000FA40;  // function 2, register 0x40
constexpr UINT32 kLpcConfigA4 = 0x8000F8A4;        // function 0, register 0xA4

constexpr UINT16 kAcpiBaseMask = 0xFFF8;
constexpr UINT16 kPm1Sts = 0x00;
constexpr UINT16 kPm1Cnt = 0x04;
constexpr UINT16 kSmiEn = 0x30;

constexpr UINT16 kConfigA4NotS3 = 0x0002;
constexpr UINT16 kPm1StsBit11 = 0x0800;
constexpr UINT16 kPm1StsWake = 0x8000;
constexpr UINT16 kPm1CntSleepType = 0x1C00;
constexpr UINT16 kSleepTypeS3 = 0x1400;
constexpr UINT32 kSmiEnGlobal = 0x00000001;

}  // namespace

TARVIK_BEGIN_C

// 0 until a non-zero base has been read; see PchInfo.cpp on lost stores.
UINT16 mAcpiBase = 0;

UINT16 PmGetAcpiBase(VOID) {
  if (mAcpiBase != 0) {
    return mAcpiBase;
  }
  UINT16 Base = (UINT16)(PciLegacyRead32(kPmcAcpiBaseConfig) & kAcpiBaseMask);
  mAcpiBase = Base;
  return Base;
}

TARVIK_END_C

namespace {

// The SMI-enable register's port, or 0 when the block cannot be used. A
// base of 0 is not programmed yet and would point at the legacy DMA ports;
// a base so high that the register wraps past port 0xFFFF (all ones from an
// absent function) would land on the interrupt controller's aliases.
UINT16 PmSmiEnablePort() {
  UINT32 Port = (UINT32)PmGetAcpiBase() + kSmiEn;
  if (Port == kSmiEn || Port + 4 > 0x10000) {
    return 0;
  }
  return (UINT16)Port;
}

}  // namespace

TARVIK_BEGIN_C

UINT32 PmReadSmiEnable(VOID) {
  UINT16 Port = PmSmiEnablePort();
  if (Port == 0) {
    return 0;
  }
  return IoRead32(Port);
}

VOID PmWriteSmiEnable(UINT32 Value) {
  UINT16 Port = PmSmiEnablePort();
  if (Port == 0) {
    return;
  }
  IoWrite32(Port, Value);
}

VOID PmClearGlobalSmiEnable(VOID) {
  UINT16 Port = PmSmiEnablePort();
  if (Port == 0) {
    return;
  }
  UINT32 Value = IoRead32(Port) & ~kSmiEnGlobal;
  Port = PmSmiEnablePort();
  if (Port == 0) {
    return;
  }
  IoWrite32(Port, Value);
}

// The tests run in a fixed order and the first that decides ends the call,
// so a later register is read only while the answer is still open. The
// configuration test comes before any use of the ACPI base.
BOOLEAN PmIsS3Resume(VOID) {
  if ((PciLegacyRead16(kLpcConfigA4) & kConfigA4NotS3) != 0) {
    return FALSE;
  }
  UINT16 Base = PmGetAcpiBase();
  if (Base == 0) {
    return FALSE;
  }
  if ((IoRead16((UINT16)(Base + kPm1Sts)) & kPm1StsBit11) != 0) {
    return FALSE;
  }
  if ((IoRead16((UINT16)(Base + kPm1Sts)) & kPm1StsWake) == 0) {
    return FALSE;
  }
  UINT16 SleepType = IoRead16((UINT16)(Base + kPm1Cnt)) & kPm1CntSleepType;
  return SleepType == kSleepTypeS3 ? TRUE : FALSE;
}

TARVIK_END_C
