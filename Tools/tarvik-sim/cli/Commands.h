// The boot and run commands, once their options are parsed and checked:
// what each is given, and the function that carries it out.
#ifndef TARVIK_CLI_COMMANDS_H_
#define TARVIK_CLI_COMMANDS_H_

#include <optional>
#include <ostream>
#include <string>

#include "inputs/BootSettings.h"
#include "inputs/Scenario.h"
#include "models/OutputOptions.h"

namespace tarvik::cli {

struct BootCommand {
  inputs::BoardSettings board;
  inputs::BootVariant variant;
  inputs::CmosSource cmos;
  std::optional<std::string> nvram;
  inputs::ExecutorChoice executor;
  models::OutputOptions output;
};

struct RunCommand {
  std::string scenario;
  std::optional<inputs::ExecutorKind> executor;  // overrides the file's
  std::optional<sim::RunsFrom> runs_from;        // overrides the file's board
  std::string image_path = TARVIK_IMAGE_PATH;
  bool image_given = false;  // --image on the command line
  models::OutputOptions output;
};

// Both return the exit status; errors in the input go to `err`.
int run_boot_command(const BootCommand& command, std::ostream& out, std::ostream& err);
int run_scenario_command(const RunCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_COMMANDS_H_
