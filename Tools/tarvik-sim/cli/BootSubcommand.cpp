// The boot subcommand: its options and help, and the boot they ask for.
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/Subcommands.h"
#include "inputs/Files.h"

namespace tarvik::cli {

// Turns the command line of one simulated boot into `command_` in two steps. The constructor
// registers the options with CLI11: the flags for the board and the boot write straight into
// `command_`, while values with a syntax of their own stay as text and are validated during
// parsing. `run`, which needs that parse to have succeeded, converts the texts, runs the boot and
// returns its status. Some conversions there dereference their result untested, so a validator
// here and the matching parser in `run` must accept the same values.
BootSubcommand::BootSubcommand(CLI::App& app) {
  cmd_ = app.add_subcommand("boot", "one boot: power on, the entry point, then memory");

  const std::string profiles = board_profile_choices();
  // CLI11 keeps a reference to the bound member, so this object must stay at its address until
  // parsing is over.
  cmd_->add_option("--board", board_.profile, "a named board (default: default)")
      ->type_name(profiles);
  cmd_->add_option("--pch", board_.pch,
                   "the PCH variant, or an LPC device ID from\n" +
                       inputs::range_text(inputs::kDeviceIdRule) +
                       " (default: the board's, 0xA143)")
      ->check(checked_by(inputs::parse_pch))
      ->type_name("h|lp|unknown|ID");
  cmd_->add_flag("--s3", command_.variant.s3, "the PM registers and the boot mode say S3");
  cmd_->add_flag("--request", command_.variant.request, "set the CMOS request bit before the boot");
  CLI::Option* cmos_opt =
      cmd_->add_option("--cmos", cmos_,
                       "CMOS before the boot (default: blank); FILE in\n"
                       "the NVRAM format, at most " +
                           inputs::size_text(inputs::kTextFileCap))
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                // An empty return accepts the text, any other is the error shown. The keywords
                // come first, so a file named blank is reached as ./blank.
                if (text == "blank" || text == "valid") return "";
                if (text.empty()) return "an empty file name";
                std::error_code ec;
                // The overload with an error code does not throw; a path that cannot be examined
                // is refused like a missing one.
                if (std::filesystem::exists(text, ec)) return "";
                return inputs::printable("'" + text +
                                         "' is none of blank, valid or a CMOS file that exists");
              },
              ""))
          ->type_name("blank|valid|FILE");
  // The option pointer is kept because `run` must know whether the option was given. The exclusion
  // makes CLI11 refuse the two CMOS sources together.
  nvram_opt_ = cmd_->add_option("--nvram", nvram_,
                                "battery-backed CMOS kept in FILE between boots:\n"
                                "created when missing, else replaced atomically\n"
                                "after the boot, through a symbolic link and with\n"
                                "the file's mode. The replacement splits a file\n"
                                "with other hard links from them. Not with --cmos")
                   ->check(file_name())
                   ->type_name("FILE")
                   ->excludes(cmos_opt);
  cmd_->add_option("--ec", board_.ec,
                   "how the EC behaves (default: ok); slow:N keeps\n"
                   "its input buffer full for N status reads per\n"
                   "byte, N from " +
                       inputs::range_text(inputs::kEcPollsRule))
      ->check(checked_by(inputs::parse_ec))
      ->type_name("ok|slow:N|stuck");
  cmd_->add_flag("--dmi-locked", command_.board.dmi_locked, "set the DMI lock");
  cmd_->add_option("--lpc-slot", board_.slots,
                   "pre-set LPC generic I/O slot N (0 to 3) to a\n"
                   "32-bit register value; repeatable")
      ->check(checked_by(inputs::parse_lpc_slot))
      ->type_name("N=VALUE");
  cmd_->add_flag("--boot-mode-fails", command_.board.boot_mode_fails,
                 "GetBootMode fails; the module asks only with\n"
                 "the request pending, and it shows only on S3\n"
                 "(--s3 --request)");
  cmd_->add_flag("--notify-fails", command_.board.notify_fails,
                 "NotifyPpi fails, so no callback runs; the exit\n"
                 "status stays 0: only the entry and callback\n"
                 "statuses count");
  cut_opt_ = cmd_->add_option("--cut-after", cut_after_,
                              "a power cut after access N, N from\n" +
                                  inputs::range_text(inputs::kCutAfterRule) + " (default: none)")
                 ->check(number_in(inputs::kCutAfterRule))
                 ->type_name("N");
  runs_from_opt_ =
      add_runs_from(cmd_, runs_from_, "(default: the board's; qemu-q35: ram, else\nflash)");
  add_output_options(cmd_, flags_, "full", "image");
  cmd_->footer(
      "Numbers are decimal, or hex after 0x. Given twice, an option's last value\n"
      "counts (--lpc-slot: the last for each slot).\n"
      "Exit status: 0 when the entry point and every callback return EFI_SUCCESS\n"
      "with no breach and no executor fault; 1 otherwise; 2 for bad input, a file\n"
      "that cannot be read or written, or output that cannot be written.");
}

int BootSubcommand::run(const std::string& program) {
  if (image_ignored(flags_))
    return usage_error(program, "--image does nothing with --executor native", "boot ");
  command_.board.profile = board_.profile;
  // Built only to test the profile, before the other texts in `board_` are applied, so that a
  // failure can be put down to --board. The result is dropped, and built again below for its
  // message.
  if (!inputs::make_board_config(command_.board, {})) {
    return usage_error(
        program, "--board: " + inputs::make_board_config(command_.board, {}).error.what, "boot ");
  }
  board_.apply(command_.board);
  // An option converts to true when it was given. Without that test an absent --cut-after would
  // have its unset text parsed and the missing number dereferenced.
  if (*cut_opt_)
    command_.variant.cut_after = *inputs::parse_number(cut_after_, inputs::kCutAfterRule).value;
  if (*runs_from_opt_) command_.board.runs_from = *inputs::parse_runs_from(runs_from_).value;
  // Relies on the --cmos validator, which lets through the two keywords and names that exist.
  command_.cmos = *inputs::parse_cmos_source(cmos_, "");
  if (*nvram_opt_) command_.nvram = nvram_;
  command_.executor.kind = executor_kind(flags_.executor);
  command_.executor.image_path = flags_.image;
  command_.output = output_options(flags_);
  // The whole output is gathered first, so that the NVRAM file is written
  // whatever becomes of the output (a closed pipe, a full disk).
  std::ostringstream out;
  // Diagnostics go to standard error at once, so they can appear ahead of the gathered output.
  const int status = run_boot_command(command_, out, std::cerr);
  std::cout << out.str();
  return status;
}

}  // namespace tarvik::cli
