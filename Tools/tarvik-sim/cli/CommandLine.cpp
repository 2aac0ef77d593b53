// The tool's command line: the application, its help and --version, and
// the parse that hands over to one subcommand.
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "cli/Options.h"
#include "cli/Subcommands.h"
#include "cli/Version.h"

namespace tarvik::cli {

int run_command_line(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tarvik-sim";
  CLI::App app{"tarvik-sim: boot TarvikPeim on a simulated board and show what it did"};
  app.formatter(std::make_shared<Formatter>());
  app.get_formatter()->column_width(30);
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "the tool's version and its default image");
  app.footer("Run '" + program +
             " SUBCOMMAND --help' for a subcommand's options.\n"
             "Exit status: 0 for a clean boot, every expectation met, or a decoded\n"
             "recording; 1 for findings;\n"
             "2 for bad input, a file that cannot be read or written, or lost output;\n"
             "3 when check had nothing of the module to compare.");

  BootSubcommand boot(app);
  RunSubcommand run(app);
  CheckSubcommand check(app);
  LpcSubcommand lpc(app);
  const auto subcommands = {boot.app(), run.app(), check.app(), lpc.app()};

  for (CLI::App* sub : subcommands) {
    for (CLI::Option* opt : sub->get_options())
      if (opt->get_expected_max() == 1) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // A flag says yes by being there: --s3=2 or --s3=true is refused, where
  // CLI11 would read a value into it.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    for (CLI::App* sub : subcommands) {
      if (sub->get_name() != argv[1]) continue;
      const CLI::Option* opt = sub->get_option_no_throw(arg.substr(0, eq));
      if (opt != nullptr && opt->get_expected_max() == 0) {
        return usage_error(program, arg.substr(0, eq) + " takes no value; give it alone",
                           sub->get_name() + " ");
      }
    }
  }

  // CLI11 takes a word that is no subcommand for a stray argument; name it.
  if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "boot") != 0 &&
      std::strcmp(argv[1], "run") != 0 && std::strcmp(argv[1], "check") != 0 &&
      std::strcmp(argv[1], "lpc") != 0) {
    return usage_error(
        program,
        std::string("unknown subcommand '") + argv[1] + "' (expected boot, run, check or lpc)", "");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage_error(program, e.what(),
                       app.got_subcommand(run.app())     ? "run "
                       : app.got_subcommand(boot.app())  ? "boot "
                       : app.got_subcommand(check.app()) ? "check "
                       : app.got_subcommand(lpc.app())   ? "lpc "
                                                         : "");
  }

  if (*boot.app()) return boot.run(program);
  if (*check.app()) return check.run(program);
  if (*lpc.app()) return lpc.run(program);
  return run.run();
}

}  // namespace tarvik::cli
