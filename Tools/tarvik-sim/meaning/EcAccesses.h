// The module's accesses to the EC's ports, as a trace shows them: status
// reads at 0x25D, command and data bytes written to 0x25D and 0x25C, and
// the delay port 0xED it writes between polls.
#ifndef TARVIK_MEANING_EC_ACCESSES_H_
#define TARVIK_MEANING_EC_ACCESSES_H_

#include <cstdint>

#include "Trace.h"

namespace tarvik::meaning {

// The status register's input-buffer-full flag: set while the EC has not
// taken the last byte.
inline constexpr std::uint8_t kEcIbf = 0x02;

// The EC's status port, whoever answers it: with the LPC window closed the
// module polls all ones from nobody.
inline bool is_status_read(const sim::Access& a) {
  return a.space == sim::Space::Io && a.dir == sim::Dir::Read && a.address == 0x25D && a.width == 8;
}
inline bool is_delay(const sim::Access& a) {
  return a.space == sim::Space::Io && a.address == 0xED;
}
inline bool is_ec_byte(const sim::Access& a) {
  return a.space == sim::Space::Io && a.dir == sim::Dir::Write &&
         (a.address == 0x25C || a.address == 0x25D);
}

}  // namespace tarvik::meaning

#endif  // TARVIK_MEANING_EC_ACCESSES_H_
