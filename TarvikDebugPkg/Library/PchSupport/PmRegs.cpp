// ACPI power-management registers at the ACPI base.
#include "Library/PchSupportLib.h"

TARVIK_BEGIN_C

UINT16 mAcpiBase = 0;

TARVIK_END_C
