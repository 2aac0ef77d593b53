// tarvik-sim: boots the module on the simulated board and shows what it did.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "Board.h"
#include "Executor.h"

namespace {

using tarvik::sim::Board;
using tarvik::sim::BoardConfig;
using tarvik::sim::CmosContents;

void print_settings_region(const CmosContents& cmos) {
  std::printf("CMOS settings region 0xE0-0xFF:\n");
  for (unsigned row = 0xE0; row < 0x100; row += 8) {
    std::printf("  0x%02X:", row);
    for (unsigned i = 0; i < 8; ++i) std::printf(" %02X", cmos.bytes[row + i]);
    std::printf("\n");
  }
  std::printf("  signature 0xF8 = 0x%02X (%s)\n", cmos.bytes[0xF8],
              cmos.bytes[0xF8] == 0xA5 ? "valid" : "missing");
}

int boot(const std::string& cmos_kind) {
  CmosContents cmos = cmos_kind == "valid" ? CmosContents::valid_defaults() : CmosContents::blank();
  Board board(BoardConfig::h_pch(), cmos);
  auto executor = tarvik::sim::make_native_executor();
  const auto result = executor->boot(board, {});
  std::printf("Access trace (%zu entries):\n", board.trace().size());
  for (const auto& access : board.trace()) std::printf("  %s\n", describe(access).c_str());
  print_settings_region(board.cmos());
  for (const auto& b : board.breaches()) std::printf("breach: %s: %s\n", b.kind.c_str(), b.detail.c_str());
  for (const auto& f : result.faults) std::printf("fault: %s\n", f.c_str());
  return result.ok() && board.breaches().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarvik-sim: boot TarvikPeim on a simulated board"};
  app.require_subcommand(1);
  std::string cmos_kind = "blank";
  CLI::App* boot_cmd = app.add_subcommand("boot", "power on, run the entry point, install memory");
  boot_cmd->add_option("--cmos", cmos_kind, "CMOS contents before the boot")
      ->check(CLI::IsMember({"blank", "valid"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return boot(cmos_kind);
}
