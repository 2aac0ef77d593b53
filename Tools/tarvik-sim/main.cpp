// tarvik-sim: boots the module on the simulated board and shows what it did
// to the hardware and what the hardware looks like afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "BoardProfiles.h"
#include "cli/CheckCommand.h"
#include "cli/Commands.h"
#include "cli/Sha256.h"
#include "inputs/Files.h"
#include "inputs/Nvram.h"

namespace {

using namespace tarvik::cli;

// Turns one of the tool's value parsers into a CLI11 check, so that every
// bad value gets CLI11's "--option: ..." message and the same exit path.
template <typename Parse>
CLI::Validator checked_by(Parse parse) {
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : printable(parsed.error.what);
      },
      "");
}

CLI::Validator number_in(const NumberRule& rule) {
  return checked_by([rule](const std::string& text) { return parse_number(text, rule); });
}

const CLI::Validator kFileName(
    [](std::string& text) { return text.empty() ? std::string("an empty file name") : ""; }, "");

// Help lists each option with its value's form; its default, range and the
// paths where it matters are in its description.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_type_name().empty() ? "" : " " + opt->get_type_name();
  }
};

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
  CLI::Option* trace_opt = nullptr;
  CLI::Option* image_opt = nullptr;
  CLI::Option* executor_opt = nullptr;
};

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
                      "the image to boot, at most " + size_text(kImageFileCap) +
                          "; image executor\nonly (default: the build's, see --version)")
          ->check(kFileName)
          ->type_name("FILE");
}

// --runs-from; `what` says what it does when it is not given.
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
      ->check(checked_by(parse_runs_from))
      ->type_name("flash|ram|moved");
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

std::string version_text() {
  std::string text = "tarvik-sim " TARVIK_VERSION "\ndefault image  " TARVIK_IMAGE_PATH "\n";
  auto image = read_input_file(TARVIK_IMAGE_PATH, kImageFileCap);
  if (!image) return text + "  " + image.error.what;
  return text + "  " + std::to_string(image.value->size()) + " bytes, SHA-256 " +
         sha256_hex(*image.value);
}

// stdout as the tool writes it: straight to descriptor 1, keeping the first
// error's errno, so that a full disk or a closed stdout can be named.
class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* at = pbase();
    while (at < pptr() && error_ == 0) {
      const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      if (n > 0) at += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0 ? 0 : -1;
  }

 private:
  char buffer_[64 * 1024];
  int error_ = 0;
};

// A closed descriptor 0-2 is held by /dev/null, so that no file the tool
// opens becomes its stdout; a closed stdout is then reported at the end.
bool hold_standard_descriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held != fd && held >= 0) ::close(held);
    stdout_closed = stdout_closed || fd == STDOUT_FILENO;
  }
  return stdout_closed;
}

int usage_error(const std::string& program, const std::string& message,
                const std::string& subcommand) {
  std::cerr << "tarvik-sim: error: " << printable(message) << "\n"
            << "Run '" << printable(program) << " " << subcommand << "--help' for the options.\n";
  return kExitUsage;
}

int run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tarvik-sim";
  CLI::App app{"tarvik-sim: boot TarvikPeim on a simulated board and show what it did"};
  app.formatter(std::make_shared<Formatter>());
  app.get_formatter()->column_width(30);
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "the tool's version and its default image");
  app.footer("Run '" + program +
             " SUBCOMMAND --help' for a subcommand's options.\n"
             "Exit status: 0 for a clean boot, or every expectation met; 1 for findings;\n"
             "2 for bad input, a file that cannot be read or written, or lost output.");

  // ---- boot -------------------------------------------------------------------
  CLI::App* boot = app.add_subcommand("boot", "one boot: power on, the entry point, then memory");
  OutputFlags boot_flags;
  std::string board = "default", pch, cmos = "blank", nvram, ec = "ok", cut_after;
  std::vector<std::string> slots;
  BootCommand command;

  std::string profiles;
  for (const auto& name : tarvik::sim::board_profile_names())
    profiles += (profiles.empty() ? "" : "|") + name;
  boot->add_option("--board", board, "a named board (default: default)")->type_name(profiles);
  boot->add_option("--pch", pch,
                   "the PCH variant, or an LPC device ID from\n" + range_text(kDeviceIdRule) +
                       " (default: the board's, 0xA143)")
      ->check(checked_by(parse_pch))
      ->type_name("h|lp|unknown|ID");
  boot->add_flag("--s3", command.variant.s3, "the PM registers and the boot mode say S3");
  boot->add_flag("--request", command.variant.request, "set the CMOS request bit before the boot");
  CLI::Option* cmos_opt =
      boot->add_option("--cmos", cmos,
                       "CMOS before the boot (default: blank); FILE in\n"
                       "the NVRAM format, at most " +
                           size_text(kTextFileCap))
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                if (text == "blank" || text == "valid") return "";
                if (text.empty()) return "an empty file name";
                std::error_code ec;
                if (std::filesystem::exists(text, ec)) return "";
                return printable("'" + text +
                                 "' is none of blank, valid or a CMOS file that exists");
              },
              ""))
          ->type_name("blank|valid|FILE");
  boot->add_option("--nvram", nvram,
                   "battery-backed CMOS kept in FILE between boots:\n"
                   "created when missing, else replaced atomically\n"
                   "after the boot, through a symbolic link and with\n"
                   "the file's mode. The replacement splits a file\n"
                   "with other hard links from them. Not with --cmos")
      ->check(kFileName)
      ->type_name("FILE")
      ->excludes(cmos_opt);
  boot->add_option("--ec", ec,
                   "how the EC behaves (default: ok); slow:N keeps\n"
                   "its input buffer full for N status reads per\n"
                   "byte, N from " +
                       range_text(kEcPollsRule))
      ->check(checked_by(parse_ec))
      ->type_name("ok|slow:N|stuck");
  boot->add_flag("--dmi-locked", command.board.dmi_locked, "set the DMI lock");
  boot->add_option("--lpc-slot", slots,
                   "pre-set LPC generic I/O slot N (0 to 3) to a\n"
                   "32-bit register value; repeatable")
      ->check(checked_by(parse_lpc_slot))
      ->type_name("N=VALUE");
  boot->add_flag("--boot-mode-fails", command.board.boot_mode_fails,
                 "GetBootMode fails; the module asks only with\n"
                 "the request pending, and it shows only on S3\n"
                 "(--s3 --request)");
  boot->add_flag("--notify-fails", command.board.notify_fails,
                 "NotifyPpi fails, so no callback runs; the exit\n"
                 "status stays 0: only the entry and callback\n"
                 "statuses count");
  CLI::Option* cut_opt = boot->add_option("--cut-after", cut_after,
                                          "a power cut after access N, N from\n" +
                                              range_text(kCutAfterRule) + " (default: none)")
                             ->check(number_in(kCutAfterRule))
                             ->type_name("N");
  std::string runs_from;
  CLI::Option* runs_from_opt =
      add_runs_from(boot, runs_from, "(default: the board's; qemu-q35: ram, else\nflash)");
  add_output_options(boot, boot_flags, "full", "image");
  boot->footer(
      "Numbers are decimal, or hex after 0x. Given twice, an option's last value\n"
      "counts (--lpc-slot: the last for each slot).\n"
      "Exit status: 0 when the entry point and every callback return EFI_SUCCESS\n"
      "with no breach and no executor fault; 1 otherwise; 2 for bad input, a file\n"
      "that cannot be read or written, or output that cannot be written.");

  // ---- run ------------------------------------------------------------------------
  CLI::App* run = app.add_subcommand("run", "run a scenario: boots and their expectations");
  OutputFlags run_flags;
  RunCommand run_command;
  run->add_option("SCENARIO", run_command.scenario,
                  "the scenario file (TOML, at most " + size_text(kTextFileCap) +
                      "),\nsee scenarios/README.md")
      ->check(kFileName)
      ->type_name("FILE")
      ->required();
  std::string run_runs_from;
  CLI::Option* run_runs_from_opt =
      add_runs_from(run, run_runs_from, "(default: the file's, else the board's)");
  add_output_options(run, run_flags, "none", "the file's, else image");
  run->footer(
      "Given twice, an option's last value counts.\n"
      "Exit status: 0 when every expectation holds and no boot has an executor\n"
      "fault; 1 for a failed expectation or an executor fault; 2 for a bad option\n"
      "or file (the message names the file, line and field), or lost output.");

  // ---- check ----------------------------------------------------------------------
  CLI::App* check = app.add_subcommand("check", "hold a captured boot against the module");
  OutputFlags check_flags;
  CheckCommand check_command;
  std::string check_board = "default", check_pch, check_cmos = "blank", check_ec = "ok";
  std::string format_in, view, emit, check_from, check_to;
  std::vector<std::string> check_slots;
  BootVariant check_variant;
  BoardSettings check_settings;
  check
      ->add_option("CAPTURE", check_command.capture,
                   "the capture file: tarvik-sim JSON Lines, QEMU's\n"
                   "memory_region_ops trace, or CSV")
      ->check(kFileName)
      ->type_name("FILE")
      ->required();
  check
      ->add_option("--format-in", format_in,
                   "the capture's format (default: detected from\nits first lines)")
      ->check(CLI::IsMember({"jsonl", "qemu", "csv"}).description(""))
      ->type_name("jsonl|qemu|csv");
  check
      ->add_option("--view", view,
                   "what the capture sees (default: everything;\nQEMU: port I/O only)")
      ->check(checked_by(parse_view))
      ->type_name("all|io|lpc|io:A-B,..;mem:A-B,..");
  check
      ->add_option(
          "--from", check_from,
          "ignore the capture's lines before line N, N\nfrom " + range_text(kCaptureLineRule))
      ->check(number_in(kCaptureLineRule))
      ->type_name("N");
  check
      ->add_option(
          "--to", check_to,
          "ignore the capture's lines after line N, N\nfrom " + range_text(kCaptureLineRule))
      ->check(number_in(kCaptureLineRule))
      ->type_name("N");
  check->add_option("--emit-board", emit, "write the board the capture shows as a\nscenario file")
      ->check(kFileName)
      ->type_name("FILE");
  check
      ->add_option("--board", check_board,
                   "the simulated board that answers outside the\nview (default: default)")
      ->type_name(profiles);
  check
      ->add_option("--pch", check_pch,
                   "the PCH variant, or an LPC device ID from\n" + range_text(kDeviceIdRule))
      ->check(checked_by(parse_pch))
      ->type_name("h|lp|unknown|ID");
  check->add_flag("--s3", check_variant.s3, "the PM registers say S3");
  check->add_flag("--request", check_variant.request, "set the CMOS request bit");
  check
      ->add_option("--cmos", check_cmos,
                   "CMOS before the boot (default: blank); FILE in\nthe NVRAM format")
      ->check(kFileName)
      ->type_name("blank|valid|FILE");
  check->add_option("--ec", check_ec, "how the EC behaves outside the view (default:\nok)")
      ->check(checked_by(parse_ec))
      ->type_name("ok|slow:N|stuck");
  check->add_flag("--dmi-locked", check_settings.dmi_locked, "set the DMI lock");
  check
      ->add_option("--lpc-slot", check_slots,
                   "pre-set LPC generic I/O slot N (0 to 3) to a\n"
                   "32-bit register value; repeatable")
      ->check(checked_by(parse_lpc_slot))
      ->type_name("N=VALUE");
  std::string check_runs_from;
  CLI::Option* check_runs_from_opt =
      add_runs_from(check, check_runs_from, "(default: each that the executor can run is\ntried)");
  add_output_options(check, check_flags, "none", "image");
  check->remove_option(check_flags.trace_opt);
  check->footer(std::string(kCheckSelectionHelp) +
                "\n\nThe inputs the bus never shows (boot mode S3 or not or GetBootMode failing,\n"
                "NotifyPpi failing, the interrupt flag at entry, whether the callback ran,\n"
                "where the module runs) are tried in every combination; the output names\n"
                "those that match.\n"
                "Numbers are decimal, or hex after 0x. Given twice, an option's last value\n"
                "counts.\n"
                "Exit status: 0 the capture matches, 1 it diverges, 2 bad input.");

  for (CLI::App* sub : {boot, run, check}) {
    for (CLI::Option* opt : sub->get_options())
      if (opt->get_expected_max() == 1) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // CLI11 takes a word that is no subcommand for a stray argument; name it.
  if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "boot") != 0 &&
      std::strcmp(argv[1], "run") != 0 && std::strcmp(argv[1], "check") != 0) {
    return usage_error(
        program, std::string("unknown subcommand '") + argv[1] + "' (expected boot, run or check)",
        "");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage_error(program, e.what(),
                       app.got_subcommand(run)     ? "run "
                       : app.got_subcommand(boot)  ? "boot "
                       : app.got_subcommand(check) ? "check "
                                                   : "");
  }

  if (*boot) {
    if (*boot_flags.image_opt && boot_flags.executor == "native")
      return usage_error(program, "--image does nothing with --executor native", "boot ");
    command.board.profile = board;
    if (!make_board_config(command.board, {})) {
      return usage_error(program, "--board: " + make_board_config(command.board, {}).error.what,
                         "boot ");
    }
    if (!pch.empty()) command.board.pch_id = *parse_pch(pch).value;
    command.board.ec_busy_polls = *parse_ec(ec).value;
    for (const auto& slot : slots) {
      const auto [index, value] = *parse_lpc_slot(slot).value;
      command.board.lpc_slots[index] = value;
    }
    if (*cut_opt) command.variant.cut_after = *parse_number(cut_after, kCutAfterRule).value;
    if (*runs_from_opt) command.board.runs_from = *parse_runs_from(runs_from).value;
    command.cmos = *parse_cmos_source(cmos, "");
    if (*boot->get_option("--nvram")) command.nvram = nvram;
    command.executor.kind =
        boot_flags.executor == "native" ? ExecutorKind::Native : ExecutorKind::Image;
    command.executor.image_path = boot_flags.image;
    command.output = output_options(boot_flags);
    // The whole output is gathered first, so that the NVRAM file is written
    // whatever becomes of the output (a closed pipe, a full disk).
    std::ostringstream out;
    const int status = run_boot_command(command, out, std::cerr);
    std::cout << out.str();
    return status;
  }

  if (*check) {
    if (*check_flags.image_opt && check_flags.executor == "native")
      return usage_error(program, "--image does nothing with --executor native", "check ");
    check_settings.profile = check_board;
    if (!check_pch.empty()) check_settings.pch_id = *parse_pch(check_pch).value;
    check_settings.ec_busy_polls = *parse_ec(check_ec).value;
    for (const auto& slot : check_slots) {
      const auto [index, value] = *parse_lpc_slot(slot).value;
      check_settings.lpc_slots[index] = value;
    }
    auto config = make_board_config(check_settings, check_variant);
    if (!config) return usage_error(program, "--board: " + config.error.what, "check ");
    check_command.board = *config.value;
    check_command.settings = check_settings;
    auto source = parse_cmos_source(check_cmos, "");
    if (!source) {
      return usage_error(
          program, "--cmos: '" + check_cmos + "' is none of blank, valid or a CMOS file", "check ");
    }
    if (source->kind == CmosSource::Kind::File) {
      CmosFile file = read_cmos_file(source->path);
      if (!file.contents) {
        std::cerr << "tarvik-sim: error: " << printable(file.error.format()) << '\n';
        return kExitUsage;
      }
      check_command.cmos = *file.contents;
    } else {
      check_command.cmos = source->kind == CmosSource::Kind::Valid
                               ? tarvik::sim::CmosContents::valid_defaults()
                               : tarvik::sim::CmosContents::blank();
    }
    if (check_variant.request) set_request_bit(check_command.cmos);
    if (!format_in.empty()) check_command.format = parse_capture_format(format_in);
    if (!view.empty()) check_command.view = *parse_view(view).value;
    if (!check_from.empty()) check_command.from = *parse_number(check_from, kCaptureLineRule).value;
    if (!check_to.empty()) check_command.to = *parse_number(check_to, kCaptureLineRule).value;
    if (!emit.empty()) check_command.emit_board = emit;
    if (*check_runs_from_opt) check_command.runs_from = *parse_runs_from(check_runs_from).value;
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
  if (*run_runs_from_opt) run_command.runs_from = *parse_runs_from(run_runs_from).value;
  run_command.image_given = run_flags.image_opt->count() > 0;
  // A page without the timeline would leave out most of what it is for.
  if (run_flags.format == "html" && run_flags.trace_opt->count() == 0) run_flags.trace = "full";
  run_command.output = output_options(run_flags);
  return run_scenario_command(run_command, std::cout, std::cerr);
}

}  // namespace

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
    status = run(argc, argv);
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
