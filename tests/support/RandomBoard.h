// Seeded random boards: every setting of the board drawn from one seed, so
// that a failing case is reproduced from its seed alone.
#ifndef TARVIK_TESTS_RANDOM_BOARD_H_
#define TARVIK_TESTS_RANDOM_BOARD_H_

#include <cstdint>
#include <string>

#include "BoardConfig.h"
#include "Executor.h"

namespace tarvik::test {

struct RandomBoard {
  std::uint64_t seed = 0;
  sim::BoardConfig config;
  sim::CmosContents cmos;
  sim::BootPlan plan;

  // The board's settings, for the message of a failing case.
  [[nodiscard]] std::string describe() const;
};

// Varies the PCH device ID, the S3 registers and the boot mode, the CMOS
// contents (signature or not, the request bit), LPC slots already taken
// (windows around the board's I/O block too) and the memory window, the
// DMI lock, the ACPI base, the EC's delays, an EC stuck from the start or in
// mid-command, its other status bits, an absent EC, a register block on LPC,
// SMI_EN,
// the interrupt flag, failing PEI services, the GPIO and DMI registers, what
// unclaimed cycles return, a power cut, and the boot plan.
RandomBoard random_board(std::uint64_t seed);

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_RANDOM_BOARD_H_
