// PCH identification by the LPC bridge's device ID.
#include "Library/PchSupportLib.h"

TARVIK_BEGIN_C

PCH_SERIES mPchSeries = PchSeriesUnknown;
PCH_GENERATION mPchGeneration = PchGenerationUnknown;

TARVIK_END_C
