// The run subcommand: its options and help, and the scenario they run.
#include <iostream>

#include "cli/Subcommands.h"
#include "inputs/Files.h"

namespace tarvik::cli {

RunSubcommand::RunSubcommand(CLI::App& app) {
  cmd_ = app.add_subcommand("run", "run a scenario: boots and their expectations");
  cmd_->add_option("SCENARIO", command_.scenario,
                   "the scenario file (TOML, at most " + inputs::size_text(inputs::kTextFileCap) +
                       "),\nsee scenarios/README.md")
      ->check(file_name())
      ->type_name("FILE")
      ->required();
  runs_from_opt_ = add_runs_from(cmd_, runs_from_, "(default: the file's, else the board's)");
  add_output_options(cmd_, flags_, "none", "the file's, else image");
  cmd_->footer(
      "Given twice, an option's last value counts.\n"
      "Exit status: 0 when every expectation holds and no boot has an executor\n"
      "fault; 1 for a failed expectation or an executor fault; 2 for a bad option\n"
      "or file (the message names the file, line and field), or lost output.");
}

// Needs a finished parse: it copies the parsed flags into command_ and hands that over.
int RunSubcommand::run() {
  // Left unset when --executor is absent, so that the scenario file's own choice can count, as the
  // help says.
  if (!flags_.executor.empty()) command_.executor = executor_kind(flags_.executor);
  command_.image_path = flags_.image;
  // The option tests true only when it was given. The value is dereferenced without a check, so
  // runs_from_ must already have passed the same parser.
  if (*runs_from_opt_) command_.runs_from = *inputs::parse_runs_from(runs_from_).value;
  // image_path is filled in even without --image, so whether the user asked for it has to be
  // passed separately.
  command_.image_given = flags_.image_opt->count() > 0;
  // A page without the timeline would leave out most of what it is for.
  if (flags_.format == "html" && flags_.trace_opt->count() == 0) flags_.trace = "full";
  // Has to follow the html adjustment, since the trace level is taken from flags_ here.
  command_.output = output_options(flags_);
  return run_scenario_command(command_, std::cout, std::cerr);
}

}  // namespace tarvik::cli
