// tarvik-sim: boots the module on the simulated board and shows what it did
// to the hardware and what the hardware looks like afterwards.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "BoardProfiles.h"
#include "Commands.h"

namespace {

using namespace tarvik::cli;

// Turns one of the tool's value parsers into a CLI11 check, so that every
// bad value gets CLI11's "--option: ..." message and the same exit path.
template <typename Parse>
CLI::Validator checked_by(Parse parse, std::string description) {
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error.what;
      },
      std::move(description));
}

bool colour_wanted() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

struct OutputFlags {
  std::string trace;
  std::string format = "text";
  std::string executor;
  std::string image = TARVIK_IMAGE_PATH;
};

CLI::Option* add_output_options(CLI::App* cmd, OutputFlags& flags, const char* default_trace,
                                const char* executor_default) {
  flags.trace = default_trace;
  CLI::Option* trace =
      cmd->add_option("--trace", flags.trace, "how much of the access trace to print")
          ->check(CLI::IsMember({"full", "summary", "none"}).description(""))
          ->type_name("full|summary|none")
          ->default_str(default_trace);
  cmd->add_option("--format", flags.format,
                  "json: one object per line, see docs/; html: one self-contained page")
      ->check(CLI::IsMember({"text", "json", "html"}).description(""))
      ->type_name("text|json|html")
      ->default_str("text");
  cmd->add_option("--executor", flags.executor, "the shipped image, or the host build")
      ->check(CLI::IsMember({"image", "native"}).description(""))
      ->type_name("image|native")
      ->default_str(executor_default);
  cmd->add_option("--image", flags.image, "the image for --executor image")->type_name("FILE");
  return trace;
}

OutputOptions output_options(const OutputFlags& flags) {
  OutputOptions out;
  out.trace = flags.trace == "full"      ? TraceDetail::Full
              : flags.trace == "summary" ? TraceDetail::Summary
                                         : TraceDetail::None;
  out.json = flags.format == "json";
  out.html = flags.format == "html";
  out.style.colour = !out.json && !out.html && colour_wanted();
  return out;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  CLI::App app{"tarvik-sim: boot TarvikPeim on a simulated board and show what it did"};
  app.require_subcommand(1);
  app.get_formatter()->column_width(34);
  app.footer(
      "Exit status: 0 for a clean boot, or every expectation met; 1 for a breach,\n"
      "an executor fault, an error status or a failed expectation; 2 for bad input\n"
      "or a missing image.");

  // ---- boot -------------------------------------------------------------------
  CLI::App* boot =
      app.add_subcommand("boot", "one boot: power on, the entry point, then permanent memory");
  OutputFlags boot_flags;
  std::string board = "default", pch, cmos = "blank", nvram, ec = "ok";
  std::vector<std::string> slots;
  BootCommand command;
  std::uint64_t cut_after = 0;

  std::string profiles;
  for (const auto& name : tarvik::sim::board_profile_names())
    profiles += (profiles.empty() ? "" : "|") + name;
  boot->add_option("--board", board, "a named board")->type_name(profiles)->default_str("default");
  boot->add_option("--pch", pch, "the PCH variant or LPC device ID")
      ->check(checked_by(parse_pch, ""))
      ->type_name("h|lp|unknown|0xNNNN");
  boot->add_flag("--s3", command.variant.s3, "the PM registers and the boot mode say S3");
  boot->add_flag("--request", command.variant.request, "set the CMOS request bit before the boot");
  CLI::Option* cmos_opt =
      boot->add_option("--cmos", cmos, "CMOS before the boot (FILE: the NVRAM format)")
          ->type_name("blank|valid|FILE")
          ->default_str("blank");
  boot->add_option("--nvram", nvram, "battery-backed CMOS kept in FILE between boots")
      ->type_name("FILE")
      ->excludes(cmos_opt);
  boot->add_option("--ec", ec, "how the EC behaves")
      ->check(checked_by(parse_ec, ""))
      ->type_name("ok|slow:N|stuck")
      ->default_str("ok");
  boot->add_flag("--dmi-locked", command.board.dmi_locked, "set the DMI lock");
  boot->add_option("--lpc-slot", slots, "pre-set an LPC generic I/O slot (repeatable)")
      ->check(checked_by(parse_lpc_slot, ""))
      ->type_name("N=0xVALUE");
  boot->add_flag("--boot-mode-fails", command.board.boot_mode_fails, "GetBootMode fails");
  boot->add_flag("--notify-fails", command.board.notify_fails, "NotifyPpi fails");
  CLI::Option* cut_opt =
      boot->add_option("--cut-after", cut_after, "a power cut after access N")
          ->check(checked_by(
              [](const std::string& text) { return parse_number(text, 100'000'000); }, ""))
          ->type_name("N");
  add_output_options(boot, boot_flags, "full", "image");

  // ---- run ------------------------------------------------------------------------
  CLI::App* run = app.add_subcommand("run", "run a scenario: boots and their expectations");
  OutputFlags run_flags;
  RunCommand run_command;
  run->add_option("SCENARIO", run_command.scenario, "the scenario file (TOML), see scenarios/")
      ->type_name("FILE")
      ->required();
  CLI::Option* run_trace = add_output_options(run, run_flags, "none", "the file's, else image");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "tarvik-sim: error: " << e.what() << "\n"
              << "Run 'tarvik-sim " << (app.got_subcommand(run) ? "run " : "")
              << (app.got_subcommand(boot) ? "boot " : "") << "--help' for the options.\n";
    return kExitUsage;
  }

  if (*boot) {
    command.board.profile = board;
    if (!make_board_config(command.board, {})) {
      std::cerr << "tarvik-sim: error: --board: " << make_board_config(command.board, {}).error.what
                << '\n';
      return kExitUsage;
    }
    if (!pch.empty()) command.board.pch_id = *parse_pch(pch).value;
    command.board.ec_busy_polls = *parse_ec(ec).value;
    for (const auto& slot : slots) {
      const auto [index, value] = *parse_lpc_slot(slot).value;
      command.board.lpc_slots[index] = value;
    }
    if (*cut_opt) command.variant.cut_after = cut_after;
    command.cmos = *parse_cmos_source(cmos, "");
    if (!nvram.empty()) command.nvram = nvram;
    command.executor.kind =
        boot_flags.executor == "native" ? ExecutorKind::Native : ExecutorKind::Image;
    command.executor.image_path = boot_flags.image;
    command.output = output_options(boot_flags);
    return run_boot_command(command, std::cout, std::cerr);
  }

  if (!run_flags.executor.empty()) {
    run_command.executor =
        run_flags.executor == "native" ? ExecutorKind::Native : ExecutorKind::Image;
  }
  run_command.image_path = run_flags.image;
  // A page without the timeline would leave out most of what it is for.
  if (run_flags.format == "html" && run_trace->count() == 0) run_flags.trace = "full";
  run_command.output = output_options(run_flags);
  return run_scenario_command(run_command, std::cout, std::cerr);
}

}  // namespace

// Anything that escapes (an unreadable file, memory) is reported as one line,
// never as an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarvik-sim: error: " << e.what() << '\n';
    return 2;
  }
}
