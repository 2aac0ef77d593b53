// The check subcommand: refuses a board file it could not write before the
// check runs, then runs it and prints the verdict in the asked format.
#include "cli/CheckCommand.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "inputs/Diagnostics.h"
#include "report/CheckOutput.h"

namespace tarvik::cli {

// Carries a check from its settings to an exit status, in an order that keeps failures early and
// output whole. The --emit-board path and the executor are tested first, then the check runs, then
// the board file is written, and the report is printed last. Bad input or a failed board write
// therefore returns before anything reaches `out`; warnings and errors go to `err`.
int run_check_command(const check::CheckCommand& command, std::ostream& out, std::ostream& err) {
  std::string why;
  // A board file that cannot be written is said before the check runs.
  if (command.emit_board) {
    const std::filesystem::path path(*command.emit_board);
    // A bare name such as board.txt has no parent, so the current directory is tested;
    // out/board.txt tests out.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board << ": the directory "
          << dir.string() << " does not exist; create it or name a file in an existing one\n";
      return inputs::kExitUsage;
    }
    if (std::filesystem::is_directory(path, ec)) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board
          << ": is a directory; name the board file to write\n";
      return inputs::kExitUsage;
    }
  }
  auto executor = inputs::make_executor(command.executor, why);
  if (!executor) {
    err << "tarvik-sim: error: " << why << '\n';
    return inputs::kExitUsage;
  }
  check::CheckOutcome outcome = check::run_check(command, *executor);
  // Printed before the report is looked at, so warnings show even when the check failed.
  for (const inputs::InputError& warning : outcome.warnings)
    err << "tarvik-sim: warning: " << warning.format() << '\n';
  if (!outcome.report) {
    err << "tarvik-sim: error: " << outcome.error.format() << '\n';
    return inputs::kExitUsage;
  }
  const models::CheckReport& report = *outcome.report;
  // With nothing compared, a file already at that path is left untouched, and the report is still
  // printed.
  if (command.emit_board && !report.compared()) {
    err << "tarvik-sim: --emit-board " << *command.emit_board
        << " not written: the capture shows nothing of the module's to describe a board by\n";
  } else if (command.emit_board) {
    // Cleared so that a stale value is not taken for the reason, and copied right after the open,
    // before later calls can change it.
    errno = 0;
    std::ofstream file(*command.emit_board, std::ios::binary | std::ios::trunc);
    const int open_errno = errno;
    file << report.emitted_board;
    // Closing flushes the buffer, so a full disk may show only here; the stream is tested
    // afterwards for that reason.
    file.close();
    if (!file) {
      err << "tarvik-sim: error: --emit-board " << *command.emit_board
          << ": cannot write the board file"
          << (open_errno != 0 ? std::string(": ") + std::strerror(open_errno) : std::string())
          << '\n';
      return inputs::kExitUsage;
    }
  }
  if (command.output.json) {
    report::print_check_json(out, report);
  } else if (command.output.html) {
    report::print_check_html(out, report, command.settings);
  } else {
    report::print_check_text(out, report, command.output.style);
    if (command.emit_board && report.compared())
      out << "Board written to " << *command.emit_board << '\n';
  }
  // Tested first, so that an empty comparison is not passed off as a match or a divergence.
  if (!report.compared()) return inputs::kExitNothingCompared;
  return report.matches() ? inputs::kExitOk : inputs::kExitFindings;
}

}  // namespace tarvik::cli
