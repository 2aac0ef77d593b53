// The subcommands as CLI11 sees them: each adds its options and help
// to the application, holds the values CLI11 parses into, and afterwards
// turns them into its command and runs it.
#ifndef TARVIK_CLI_SUBCOMMANDS_H_
#define TARVIK_CLI_SUBCOMMANDS_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "check/Check.h"
#include "cli/Commands.h"
#include "cli/Options.h"

namespace tarvik::cli {

// CLI11 keeps pointers into these objects: they stay where they are made.
class Subcommand {
 public:
  Subcommand() = default;
  Subcommand(const Subcommand&) = delete;
  Subcommand& operator=(const Subcommand&) = delete;

  [[nodiscard]] CLI::App* app() const { return cmd_; }

 protected:
  CLI::App* cmd_ = nullptr;
  OutputFlags flags_;
};

// boot: one boot of a board given option by option.
class BootSubcommand : public Subcommand {
 public:
  explicit BootSubcommand(CLI::App& app);
  // Once parsed: the exit status of the boot, or of the usage error.
  int run(const std::string& program);

 private:
  BoardFlags board_;
  std::string cmos_ = "blank", nvram_, cut_after_, runs_from_;
  BootCommand command_;
  CLI::Option* nvram_opt_ = nullptr;
  CLI::Option* cut_opt_ = nullptr;
  CLI::Option* runs_from_opt_ = nullptr;
};

// run: a scenario file's boots and their expectations.
class RunSubcommand : public Subcommand {
 public:
  explicit RunSubcommand(CLI::App& app);
  int run();

 private:
  RunCommand command_;
  std::string runs_from_;
  CLI::Option* runs_from_opt_ = nullptr;
};

// check: a captured boot held against the module.
class CheckSubcommand : public Subcommand {
 public:
  explicit CheckSubcommand(CLI::App& app);
  int run(const std::string& program);

 private:
  check::CheckCommand command_;
  BoardFlags board_;
  std::string cmos_ = "blank", format_in_, view_, emit_, from_, to_, runs_from_;
  inputs::BootVariant variant_;
  inputs::BoardSettings settings_;
  CLI::Option* runs_from_opt_ = nullptr;
  CLI::Option* s3_opt_ = nullptr;
  CLI::Option* request_opt_ = nullptr;
  CLI::Option* cmos_opt_ = nullptr;
  inputs::RecordingFlags recording_;
};

// lpc: a logic analyzer's recording of an LPC bus, decoded cycle by cycle.
class LpcSubcommand : public Subcommand {
 public:
  explicit LpcSubcommand(CLI::App& app);
  int run(const std::string& program);

 private:
  std::string capture_, format_ = "text", format_in_;
  inputs::RecordingFlags recording_;
};

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_SUBCOMMANDS_H_
