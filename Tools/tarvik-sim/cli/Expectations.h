// A scenario's expectations held against the board after its boot.
#ifndef TARVIK_CLI_EXPECTATIONS_H_
#define TARVIK_CLI_EXPECTATIONS_H_

#include <string>
#include <vector>

#include "Board.h"
#include "inputs/Scenario.h"
#include "models/Summary.h"

namespace tarvik::cli {

struct CheckResult {
  std::string what;      // "cmos[0xF8]"
  std::string expected;  // "0xA5"
  std::string actual;
  bool ok = false;
};

// One result for each value the expectation names, in the order of its
// fields: CMOS cells, EC RAM, windows, PCR, SMI_EN, the interrupt flag,
// resume notices, breaches.
std::vector<CheckResult> check_expectation(const inputs::Expectation& expect,
                                           const sim::Board& board, const models::Summary& summary);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_EXPECTATIONS_H_
