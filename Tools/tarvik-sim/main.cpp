// tarvik-sim: boots the module on the simulated board and shows what it did
// to the hardware and what the hardware looks like afterwards.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>

#include "cli/CommandLine.h"
#include "cli/Output.h"
#include "inputs/Diagnostics.h"

using namespace tarvik::cli;
using tarvik::inputs::kExitUsage;
using tarvik::inputs::printable;

// Anything that escapes (memory, say) is reported as one line, never as an
// abort. Output that did not arrive is an error too: exit 2 and a line on
// stderr. A pipe closed by its reader (| head) ends the process by SIGPIPE
// instead, quietly, as for any filter.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  const bool stdout_closed = hold_standard_descriptors();
  StdoutBuffer buffer;
  std::streambuf* const original = std::cout.rdbuf(&buffer);
  int status = kExitUsage;
  try {
    status = run_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarvik-sim: error: " << printable(e.what()) << '\n';
  }
  std::cout.flush();
  std::cout.rdbuf(original);
  const int error = stdout_closed ? EBADF : buffer.error();
  if (error == 0) return status;
  std::cerr << "tarvik-sim: error: cannot write the output: " << std::strerror(error) << '\n';
  return kExitUsage;
}
