// Names for the PCH's memory-mapped registers by bus address, for naming a
// cycle that no device took: the same names the devices give when present.
#ifndef TARVIK_SIM_DEVICES_PCH_REGISTER_NAMES_H_
#define TARVIK_SIM_DEVICES_PCH_REGISTER_NAMES_H_

#include <cstdint>

#include "Trace.h"

namespace tarvik::sim {

// The name the PCH's own device gives the register at `address`, in the
// memory-mapped configuration space of bus 0, device 31, or in the private
// configuration space; empty for any other address. For naming an access
// that nothing took on a board without them.
Name pch_memory_register_name(std::uint32_t address);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_PCH_REGISTER_NAMES_H_
