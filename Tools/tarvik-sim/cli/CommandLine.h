// The whole command line: the tool's help and --version, its
// subcommands, and the exit status of whichever one is asked for.
#ifndef TARVIK_CLI_COMMAND_LINE_H_
#define TARVIK_CLI_COMMAND_LINE_H_

namespace tarvik::cli {

// Parses the arguments and runs the subcommand; output goes to std::cout
// and std::cerr. Returns the exit status.
int run_command_line(int argc, char** argv);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_COMMAND_LINE_H_
