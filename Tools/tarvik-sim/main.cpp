// tarvik-sim: boots the module on the simulated board and shows what it did
// to the hardware and what the hardware looks like afterwards.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "BoardProfiles.h"
#include "Check.h"
#include "Commands.h"
#include "Nvram.h"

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

  // ---- check ----------------------------------------------------------------------
  CLI::App* check = app.add_subcommand(
      "check",
      "hold a captured boot (QEMU trace, bus analyzer CSV, JSON Lines) against the module");
  check->footer(std::string("\n") + kCheckSelectionHelp +
                "\n\nThe inputs the bus never shows (boot mode S3 or not or GetBootMode failing,\n"
                "NotifyPpi failing, the interrupt flag at entry, whether the callback ran) are\n"
                "tried in every combination; the output names those that match.\n"
                "Exit status: 0 the capture matches, 1 it diverges, 2 bad input.");
  OutputFlags check_flags;
  CheckCommand check_command;
  std::string check_board = "default", check_pch, check_cmos = "blank", check_ec = "ok";
  std::string format_in, view, emit;
  std::vector<std::string> check_slots;
  BootVariant check_variant;
  BoardSettings check_settings;
  check->add_option("CAPTURE", check_command.capture, "the capture file")
      ->type_name("FILE")
      ->required();
  check
      ->add_option("--format-in", format_in,
                   "the capture's format; detected from its first line when unambiguous")
      ->check(CLI::IsMember({"jsonl", "qemu", "csv"}).description(""))
      ->type_name("jsonl|qemu|csv");
  check
      ->add_option("--view", view,
                   "what the capture sees (default: everything; QEMU: port I/O only)")
      ->check(checked_by(parse_view, ""))
      ->type_name("all|io|lpc|io:A-B,..;mem:A-B,..");
  check->add_option("--from", check_command.from, "ignore the capture's lines before line N")
      ->type_name("N");
  check->add_option("--to", check_command.to, "ignore the capture's lines after line N")
      ->type_name("N");
  check->add_option("--emit-board", emit, "write the board the capture shows as a scenario file")
      ->type_name("FILE");
  check->add_option("--board", check_board, "the simulated board that answers outside the view")
      ->type_name(profiles)
      ->default_str("default");
  check->add_option("--pch", check_pch, "the PCH variant or LPC device ID")
      ->check(checked_by(parse_pch, ""))
      ->type_name("h|lp|unknown|0xNNNN");
  check->add_flag("--s3", check_variant.s3, "the PM registers say S3");
  check->add_flag("--request", check_variant.request, "set the CMOS request bit");
  check->add_option("--cmos", check_cmos, "CMOS before the boot (FILE: the NVRAM format)")
      ->type_name("blank|valid|FILE")
      ->default_str("blank");
  check->add_option("--ec", check_ec, "how the EC behaves")
      ->check(checked_by(parse_ec, ""))
      ->type_name("ok|slow:N|stuck")
      ->default_str("ok");
  check->add_flag("--dmi-locked", check_settings.dmi_locked, "set the DMI lock");
  check->add_option("--lpc-slot", check_slots, "pre-set an LPC generic I/O slot (repeatable)")
      ->check(checked_by(parse_lpc_slot, ""))
      ->type_name("N=0xVALUE");
  add_output_options(check, check_flags, "none", "image");
  check->remove_option(check->get_option("--trace"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "tarvik-sim: error: " << e.what() << "\n"
              << "Run 'tarvik-sim " << (app.got_subcommand(run) ? "run " : "")
              << (app.got_subcommand(boot) ? "boot " : "")
              << (app.got_subcommand(check) ? "check " : "") << "--help' for the options.\n";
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

  if (*check) {
    check_settings.profile = check_board;
    if (!check_pch.empty()) check_settings.pch_id = *parse_pch(check_pch).value;
    check_settings.ec_busy_polls = *parse_ec(check_ec).value;
    for (const auto& slot : check_slots) {
      const auto [index, value] = *parse_lpc_slot(slot).value;
      check_settings.lpc_slots[index] = value;
    }
    auto config = make_board_config(check_settings, check_variant);
    if (!config) {
      std::cerr << "tarvik-sim: error: --board: " << config.error.what << '\n';
      return kExitUsage;
    }
    check_command.board = *config.value;
    check_command.settings = check_settings;
    auto source = *parse_cmos_source(check_cmos, "");
    if (source.kind == CmosSource::Kind::File) {
      CmosFile file = read_cmos_file(source.path);
      if (!file.contents) {
        std::cerr << "tarvik-sim: error: " << file.error.format() << '\n';
        return kExitUsage;
      }
      check_command.cmos = *file.contents;
    } else {
      check_command.cmos = source.kind == CmosSource::Kind::Valid
                               ? tarvik::sim::CmosContents::valid_defaults()
                               : tarvik::sim::CmosContents::blank();
    }
    if (check_variant.request) set_request_bit(check_command.cmos);
    if (!format_in.empty()) check_command.format = parse_capture_format(format_in);
    if (!view.empty()) check_command.view = *parse_view(view).value;
    if (!emit.empty()) check_command.emit_board = emit;
    check_command.executor.kind =
        check_flags.executor == "native" ? ExecutorKind::Native : ExecutorKind::Image;
    check_command.executor.image_path = check_flags.image;
    check_command.output = output_options(check_flags);
    return run_check_command(check_command, std::cout, std::cerr);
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
