// The options the subcommands share, and how the output options read.
#include "cli/Options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "BoardProfiles.h"
#include "inputs/Files.h"

namespace tarvik::cli {
namespace {

// Builds the CLI11 options and checks that the subcommands share, and turns the parsed strings
// into settings. Values stay text in the flag structs while CLI11 parses; each check runs the same
// parser that the later conversion uses, so the conversion can take the result without testing it.
// add_output_options() has to come first, since it sets the option pointers that image_ignored()
// reads. Colour is decided last, from the chosen format, the terminal and the environment.
bool colour_wanted() {
  const char* term = std::getenv("TERM");
  // NO_COLOR counts as soon as it is set, even to an empty value, while an unset TERM does not
  // stop colour.
  return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

CLI::Validator number_in(const inputs::NumberRule& rule) {
  return checked_by([rule](const std::string& text) { return inputs::parse_number(text, rule); });
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error message.
CLI::Validator file_name() {
  return CLI::Validator(
      [](std::string& text) { return text.empty() ? std::string("an empty file name") : ""; }, "");
}

std::string board_profile_choices() {
  std::string profiles;
  for (const auto& name : tarvik::sim::board_profile_names())
    profiles += (profiles.empty() ? "" : "|") + name;
  return profiles;
}

void BoardFlags::apply(inputs::BoardSettings& settings) const {
  if (!pch.empty()) settings.pch_id = *inputs::parse_pch(pch).value;
  settings.ec_busy_polls = *inputs::parse_ec(ec).value;
  for (const auto& slot : slots) {
    const auto [index, value] = *inputs::parse_lpc_slot(slot).value;
    settings.lpc_slots[index] = value;
  }
}

bool image_ignored(const OutputFlags& flags) {
  // The option converts to true only when it was given on the command line, so the default image
  // path does not count.
  return *flags.image_opt && flags.executor == "native";
}

void add_output_options(CLI::App* cmd, OutputFlags& flags, const char* default_trace,
                        const char* executor_default) {
  flags.trace = default_trace;
  flags.trace_opt =
      cmd->add_option("--trace", flags.trace,
                      std::string("how much of the access trace to print\n(default: ") +
                          default_trace + "); summary leaves out the delay-port\nand index writes")
          ->check(CLI::IsMember({"full", "summary", "none"}).description(""))
          ->type_name("full|summary|none");
  cmd->add_option("--format", flags.format,
                  "text; json: one object per line, fields in\ndocs/; html: one self-contained "
                  "page\n(default: text)")
      ->check(CLI::IsMember({"text", "json", "html"}).description(""))
      ->type_name("text|json|html");
  flags.executor_opt = cmd->add_option("--executor", flags.executor,
                                       std::string("the shipped image on an emulated CPU, or the\n"
                                                   "host build of the same sources\n(default: ") +
                                           executor_default + ")")
                           ->check(CLI::IsMember({"image", "native"}).description(""))
                           ->type_name("image|native");
  flags.image_opt =
      cmd->add_option("--image", flags.image,
                      "the image to boot, at most " + inputs::size_text(inputs::kImageFileCap) +
                          "; image executor\nonly (default: the build's, see --version)")
          ->check(file_name())
          ->type_name("FILE");
}

CLI::Option* add_runs_from(CLI::App* cmd, std::string& value, const std::string& unset) {
  return cmd
      ->add_option("--runs-from", value,
                   "where the firmware runs the module: flash, in\n"
                   "place (stores into the image are lost); ram, a\n"
                   "writable copy from the start; moved, in place\n"
                   "through the entry point, then a writable copy\n"
                   "from the first callback on. The native\n"
                   "executor runs it from ram only\n" +
                       unset)
      ->check(checked_by(inputs::parse_runs_from))
      ->type_name("flash|ram|moved");
}

void add_recording_options(CLI::App* cmd, inputs::RecordingFlags& flags) {
  cmd->add_option("--channels", flags.channels,
                  "which channel carries each LPC signal, by name\n"
                  "or else by bit from 0 (default: the usual\n"
                  "names, lclk or clk, lframe or LFRAME#, lad0-3)")
      ->type_name("lclk=C,lframe=C,lad0=C,..");
  cmd->add_option("--samplerate", flags.samplerate,
                  "raw samples only: samples a second, in Hz\n(24000000, 24M, 1G)")
      ->check(checked_by(inputs::parse_samplerate))
      ->type_name("RATE");
  cmd->add_option("--unitsize", flags.unitsize,
                  std::string("raw samples only: bytes a sample, ") +
                      inputs::range_text(inputs::kUnitsizeRule))
      ->check(number_in(inputs::kUnitsizeRule))
      ->type_name("N");
}

models::OutputOptions output_options(const OutputFlags& flags) {
  models::OutputOptions out;
  out.trace = flags.trace == "full"      ? meaning::TraceDetail::Full
              : flags.trace == "summary" ? meaning::TraceDetail::Summary
                                         : meaning::TraceDetail::None;
  out.json = flags.format == "json";
  out.html = flags.format == "html";
  out.style.colour = !out.json && !out.html && colour_wanted();
  return out;
}

inputs::ExecutorKind executor_kind(const std::string& executor) {
  return executor == "native" ? inputs::ExecutorKind::Native : inputs::ExecutorKind::Image;
}

int usage_error(const std::string& program, const std::string& message,
                const std::string& subcommand) {
  std::cerr << "tarvik-sim: error: " << inputs::printable(message) << "\n"
            << "Run '" << inputs::printable(program) << " " << subcommand
            << "--help' for the options.\n";
  return inputs::kExitUsage;
}

}  // namespace tarvik::cli
