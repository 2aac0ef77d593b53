// The GPIO register maps of the two PCH variants, shared by the lookup.
#ifndef TARVIK_GPIO_TABLES_H_
#define TARVIK_GPIO_TABLES_H_

#include "Library/PchSupportLib.h"

#define GPIO_GROUP_COUNT_LP 8
#define GPIO_GROUP_COUNT_H 10

TARVIK_BEGIN_C

extern CONST GPIO_GROUP_REGS mGpioGroupsLp[GPIO_GROUP_COUNT_LP];
extern CONST GPIO_GROUP_REGS mGpioGroupsH[GPIO_GROUP_COUNT_H];

TARVIK_END_C

#endif  // TARVIK_GPIO_TABLES_H_
