// The lpc subcommand: a logic analyzer's recording of any LPC bus, decoded
// and printed one cycle a line, as text, JSON Lines or CSV.
#include <iostream>

#include "cli/Subcommands.h"
#include "lpc/CycleOutput.h"

namespace tarvik::cli {

LpcSubcommand::LpcSubcommand(CLI::App& app) {
  cmd_ = app.add_subcommand("lpc", "decode the LPC cycles of an analyzer's recording");
  cmd_->add_option("CAPTURE", capture_,
                   "a sigrok session file (.sr), a VCD, or raw\n"
                   "samples as sigrok-cli -O binary writes them;\n"
                   "- reads standard input (VCD or raw)")
      ->check(file_name())
      ->type_name("FILE")
      ->required();
  cmd_->add_option("--format", format_,
                   "text: one line a cycle; json: JSON Lines, one\n"
                   "object a cycle, then a summary; csv: a header\n"
                   "line, then one row a cycle (default: text)")
      ->check(CLI::IsMember({"text", "json", "csv"}).description(""))
      ->type_name("text|json|csv");
  cmd_->add_option("--format-in", format_in_,
                   "the recording's format (default: told from its\n"
                   "first bytes, then its name; raw when only\n"
                   "--samplerate and --unitsize say how to read it)")
      ->check(checked_by(inputs::parse_recording_format))
      ->type_name("sr|vcd|raw");
  add_recording_options(cmd_, recording_);
  cmd_->footer(
      "Each cycle gives its time, type (io, memory, firmware, dma, bus-master,\n"
      "other), direction, address, data, SYNC and its waits, any problem (a\n"
      "turnaround not 1111, a reserved value, an abort, a cut end, a clock gap\n"
      "that may hide an edge) and the samples it came from.\n"
      "Exit status: 0 the recording was decoded, each problem named on its cycle;\n"
      "2 bad input: a file that cannot be read, channels not found, fewer than 3\n"
      "samples a clock, or no cycle at all.");
}

int LpcSubcommand::run(const std::string& program) {
  if (!format_in_.empty()) recording_.format = *inputs::parse_recording_format(format_in_).value;
  auto options = inputs::recording_options(recording_);
  if (!options) return usage_error(program, options.error.what, "lpc ");
  const lpc::CycleFormat format = format_ == "json"  ? lpc::CycleFormat::Json
                                  : format_ == "csv" ? lpc::CycleFormat::Csv
                                                     : lpc::CycleFormat::Text;
  lpc::CycleWriter writer(std::cout, format, 0);
  inputs::DecodedRecording seen;
  const auto error = inputs::decode_recording(
      capture_, *options.value, writer, seen,
      [&writer](const lpc::StreamInfo& info) { writer.set_samplerate(info.samplerate_hz); });
  if (error) {
    std::cerr << "tarvik-sim: error: " << inputs::printable(error->format()) << '\n';
    return inputs::kExitUsage;
  }
  std::string cycles = std::to_string(seen.stats.cycles);
  cycles += seen.stats.cycles == 1 ? " cycle, " : " cycles, ";
  cycles += std::to_string(seen.stats.cycles_with_problems);
  cycles += " with a problem";
  if (format == lpc::CycleFormat::Text) {
    std::cout << cycles << "; " << inputs::recording_summary(seen) << '\n';
  } else if (format == lpc::CycleFormat::Json) {
    std::cout << R"({"type":"summary","cycles":)" << seen.stats.cycles
              << R"(,"cycles_with_problems":)" << seen.stats.cycles_with_problems
              << R"(,"samples":)" << seen.samples << R"(,"samplerate_hz":)"
              << seen.info.samplerate_hz << R"(,"clocks":)" << seen.stats.clocks
              << R"(,"lclk_median_period_samples":)" << seen.stats.median_period << "}\n";
  }
  return inputs::kExitOk;
}

}  // namespace tarvik::cli
