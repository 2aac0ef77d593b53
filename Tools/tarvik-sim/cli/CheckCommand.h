// The check subcommand as the tool runs it.
#ifndef TARVIK_CLI_CHECK_COMMAND_H_
#define TARVIK_CLI_CHECK_COMMAND_H_

#include <ostream>

#include "check/Check.h"

namespace tarvik::cli {

// Prints, writes --emit-board, and returns the exit status (0 match,
// 1 divergence, 2 bad input).
int run_check_command(const check::CheckCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_CHECK_COMMAND_H_
