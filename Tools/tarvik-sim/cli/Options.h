// What the subcommands' options share: the tool's value parsers as CLI11
// checks, the help layout, the output options (--trace, --format,
// --executor, --image), --runs-from, and the usage error every bad
// argument ends in.
#ifndef TARVIK_CLI_OPTIONS_H_
#define TARVIK_CLI_OPTIONS_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "inputs/Diagnostics.h"
#include "inputs/LpcRecording.h"
#include "inputs/Numbers.h"

namespace tarvik::cli {

// Turns one of the tool's value parsers into a CLI11 check, so that every
// bad value gets CLI11's "--option: ..." message and the same exit path.
template <typename Parse>
CLI::Validator checked_by(Parse parse) {
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : inputs::printable(parsed.error.what);
      },
      "");
}

CLI::Validator number_in(const inputs::NumberRule& rule);
// Refuses an empty file name, which would otherwise read as the current
// directory or fail later with a less helpful message.
CLI::Validator file_name();

// Help lists each option with its value's form; its default, range and the
// paths where it matters are in its description.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_type_name().empty() ? "" : " " + opt->get_type_name();
  }
};

// The board profiles as an option's value form: "default|qemu-q35|...".
std::string board_profile_choices();

struct OutputFlags {
  std::string trace;
  std::string format = "text";
  std::string executor;
  std::string image = TARVIK_IMAGE_PATH;
  CLI::Option* trace_opt = nullptr;
  CLI::Option* image_opt = nullptr;
  CLI::Option* executor_opt = nullptr;
};

// The board values that boot and check both take as options; their help
// differs, how they set a board does not.
struct BoardFlags {
  std::string profile = "default";
  std::string pch;
  std::string ec = "ok";
  std::vector<std::string> slots;

  // The PCH, EC and LPC slots onto `settings`; the values passed their
  // checks when they were parsed.
  void apply(inputs::BoardSettings& settings) const;
};

// --image given with --executor native, where it would do nothing.
bool image_ignored(const OutputFlags& flags);

void add_output_options(CLI::App* cmd, OutputFlags& flags, const char* default_trace,
                        const char* executor_default);
// --runs-from; `unset` says what it does when it is not given.
CLI::Option* add_runs_from(CLI::App* cmd, std::string& value, const std::string& unset);
// --channels, --samplerate and --unitsize: how to read a logic analyzer's
// recording. recording_options(flags) then gives what the readers take.
void add_recording_options(CLI::App* cmd, inputs::RecordingFlags& flags);
// The output as the flags ask for it; colour only for text on a terminal.
models::OutputOptions output_options(const OutputFlags& flags);
inputs::ExecutorKind executor_kind(const std::string& executor);

// The message and a pointer to the help; returns the exit status for it.
// `subcommand` is "boot " and so on, or empty for the tool's own help.
int usage_error(const std::string& program, const std::string& message,
                const std::string& subcommand);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_OPTIONS_H_
