// The check subcommand: its options and help, and the check they ask for.
#include <iostream>

#include "cli/CheckCommand.h"
#include "cli/Subcommands.h"
#include "inputs/Nvram.h"

namespace tarvik::cli {

// Gathers the options of a check and resolves them into `command_`, keeping apart what the user
// fixed and what was left open. The constructor binds options to members and keeps pointers to
// those whose mere presence matters. After parsing, `run` builds the boards, loads the CMOS
// contents, adjusts the request bit in them, converts the remaining texts and passes everything to
// `run_check_command`. An input that was not given stays unset in `command_`, which is how the S3
// state, for one, differs from a plain no.
CheckSubcommand::CheckSubcommand(CLI::App& app) {
  cmd_ = app.add_subcommand("check", "hold a captured boot against the module");
  cmd_->add_option("CAPTURE", command_.capture,
                   "the capture file (- for standard input):\n"
                   "tarvik-sim JSON Lines, QEMU's memory_region_ops\n"
                   "trace, CSV, or a logic analyzer's recording of\n"
                   "the LPC bus (sigrok session file, VCD, raw)")
      ->check(file_name())
      ->type_name("FILE")
      ->required();
  // The emptied description keeps the validator from adding its own list of names to the help,
  // where the type name already shows them.
  cmd_->add_option("--format-in", format_in_,
                   "the capture's format (default: detected from\nits first lines)")
      ->check(CLI::IsMember({"jsonl", "qemu", "csv", "sr", "vcd", "raw"}).description(""))
      ->type_name("jsonl|qemu|csv|sr|vcd|raw");
  cmd_->add_option(
          "--view", view_,
          "what the capture sees (default: everything;\nQEMU: port I/O only; a recording: lpc)")
      ->check(checked_by(capture::parse_view))
      ->type_name("all|io|lpc|io:A-B,..;mem:A-B,..");
  cmd_->add_option("--from", from_,
                   "ignore the capture's lines before line N, N\nfrom " +
                       inputs::range_text(inputs::kCaptureLineRule))
      ->check(number_in(inputs::kCaptureLineRule))
      ->type_name("N");
  cmd_->add_option("--to", to_,
                   "ignore the capture's lines after line N, N\nfrom " +
                       inputs::range_text(inputs::kCaptureLineRule))
      ->check(number_in(inputs::kCaptureLineRule))
      ->type_name("N");
  cmd_->add_option("--emit-board", emit_, "write the board the capture shows as a\nscenario file")
      ->check(file_name())
      ->type_name("FILE");
  cmd_->add_option("--board", board_.profile,
                   "the simulated board that answers outside the\nview (default: default)")
      ->type_name(board_profile_choices());
  cmd_->add_option(
          "--pch", board_.pch,
          "the PCH variant, or an LPC device ID from\n" + inputs::range_text(inputs::kDeviceIdRule))
      ->check(checked_by(inputs::parse_pch))
      ->type_name("h|lp|unknown|ID");
  // Both spellings belong to one option: --s3 stores true, --no-s3 stores false, and either raises
  // its count. The pointer lets `run` tell false from not given.
  s3_opt_ = cmd_->add_flag("--s3,!--no-s3", variant_.s3,
                           "the PM registers say S3, or not (default:\n"
                           "searched where the view does not show them,\n"
                           "else not)");
  request_opt_ = cmd_->add_flag("--request,!--no-request", variant_.request,
                                "set the CMOS request bit, or clear it\n"
                                "(default: searched where the view does not\n"
                                "show CMOS, else as --cmos has it)");
  // Unlike the boot subcommand's --cmos, this validator does not look for the keywords or an
  // existing file itself, so `run` handles a failed parse or load.
  cmos_opt_ = cmd_->add_option("--cmos", cmos_,
                               "CMOS before the boot (default: blank and valid\n"
                               "searched where the view does not show CMOS, else\n"
                               "blank); FILE in the NVRAM format")
                  ->check(file_name())
                  ->type_name("blank|valid|FILE");
  add_recording_options(cmd_, recording_);
  cmd_->add_option("--ec", board_.ec, "how the EC behaves outside the view (default:\nok)")
      ->check(checked_by(inputs::parse_ec))
      ->type_name("ok|slow:N|stuck");
  cmd_->add_flag("--dmi-locked", settings_.dmi_locked, "set the DMI lock");
  cmd_->add_option("--lpc-slot", board_.slots,
                   "pre-set LPC generic I/O slot N (0 to 3) to a\n"
                   "32-bit register value; repeatable")
      ->check(checked_by(inputs::parse_lpc_slot))
      ->type_name("N=VALUE");
  runs_from_opt_ =
      add_runs_from(cmd_, runs_from_, "(default: each that the executor can run is\ntried)");
  add_output_options(cmd_, flags_, "none", "image");
  // The shared helper also registers a trace option, which this subcommand does not offer. It can
  // be removed only after the helper has set `trace_opt`.
  cmd_->remove_option(flags_.trace_opt);
  cmd_->footer(std::string(check::kCheckSelectionHelp) +
               "\n\nThe inputs the bus never shows (boot mode S3 or not or GetBootMode failing,\n"
               "NotifyPpi failing, the interrupt flag at entry, whether the callback ran,\n"
               "where the module runs) are tried in every combination; the output names\n"
               "those that match. So are, where the view does not show them and no option\n"
               "gives them, the PM registers' S3 state and CMOS (blank or valid, the request\n"
               "bit clear or set): an analyzer on the LPC bus sees neither.\n"
               "A logic analyzer's recording (a sigrok session file, a VCD, or raw samples\n"
               "with --samplerate and --unitsize) is decoded as LPC cycles and checked with\n"
               "the lpc view; its accesses are numbered by cycle and timed.\n"
               "Numbers are decimal, or hex after 0x. Given twice, an option's last value\n"
               "counts.\n"
               "Exit status: 0 the module's accesses were compared, at least one, and\n"
               "all matched; 1 the capture diverges; 2 bad input; 3 nothing of the module to\n"
               "compare (the view, or the capture, holds none of its accesses).");
}

int CheckSubcommand::run(const std::string& program) {
  if (image_ignored(flags_))
    return usage_error(program, "--image does nothing with --executor native", "check ");
  settings_.profile = board_.profile;
  // Applied before the configuration is built, so the board below already has the --pch, --ec and
  // --lpc-slot values.
  board_.apply(settings_);
  auto config = inputs::make_board_config(settings_, variant_);
  if (!config) return usage_error(program, "--board: " + config.error.what, "check ");
  command_.board = *config.value;
  command_.settings = settings_;
  // A copy of the variant, so that forcing S3 leaves `variant_` as the user gave it. The second
  // board differs from the first in that flag alone, which is why its result is dereferenced
  // without another test.
  inputs::BootVariant s3 = variant_;
  s3.s3 = true;
  command_.board_s3 = *inputs::make_board_config(settings_, s3).value;
  // The count decides, not the value: --no-s3 has count 1 and stores false, while with neither
  // spelling the field stays unset.
  if (s3_opt_->count() > 0) command_.s3 = variant_.s3;
  if (request_opt_->count() > 0) command_.request = variant_.request;
  command_.cmos_given = cmos_opt_->count() > 0;
  auto recording = inputs::recording_options(recording_);
  if (!recording) return usage_error(program, recording.error.what, "check ");
  command_.recording = *recording.value;
  auto source = inputs::parse_cmos_source(cmos_, "");
  // Refused as a usage error because the text itself is wrong; a source that parses but cannot be
  // loaded is reported below with the loader's own message.
  if (!source) {
    return usage_error(program, "--cmos: '" + cmos_ + "' is none of blank, valid or a CMOS file",
                       "check ");
  }
  inputs::InputError cmos_error;
  auto cmos = inputs::load_cmos(*source, cmos_error);
  if (!cmos) {
    std::cerr << "tarvik-sim: error: " << inputs::printable(cmos_error.format()) << '\n';
    return inputs::kExitUsage;
  }
  command_.cmos = *cmos;
  // Must follow the assignment of the loaded contents, which would otherwise overwrite the bit.
  if (variant_.request) inputs::set_request_bit(command_.cmos);
  // An unset optional does not equal false, so this runs for --no-request alone and the loaded bit
  // otherwise stays. The mask clears bit 0 and keeps the others: 0x85 becomes 0x84.
  if (command_.request == false) command_.cmos.bytes[0xF1] &= 0xFE;
  if (!format_in_.empty()) command_.format = capture::parse_capture_format(format_in_);
  // Empty text stands for an option not given, here and for the line bounds and the board file,
  // and leaves the field at its default. Text that is present has passed its validator, so the
  // parsed value is dereferenced directly.
  if (!view_.empty()) command_.view = *capture::parse_view(view_).value;
  if (!from_.empty()) command_.from = *inputs::parse_number(from_, inputs::kCaptureLineRule).value;
  if (!to_.empty()) command_.to = *inputs::parse_number(to_, inputs::kCaptureLineRule).value;
  if (!emit_.empty()) command_.emit_board = emit_;
  if (*runs_from_opt_) command_.runs_from = *inputs::parse_runs_from(runs_from_).value;
  command_.executor.kind = executor_kind(flags_.executor);
  command_.executor.image_path = flags_.image;
  command_.output = output_options(flags_);
  // The report goes straight to standard output, without the buffer the boot subcommand uses.
  return run_check_command(command_, std::cout, std::cerr);
}

}  // namespace tarvik::cli
