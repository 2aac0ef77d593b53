// Prints, as JSON, what the simulator predicts the shipped image does on the
// "qemu-q35" board: every recorded access of one boot (entry point, then the
// installation of permanent memory), with the executor's faults and the
// board's breaches. The QEMU boot test compares its port accesses with the
// real firmware's trace.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "Board.h"
#include "BoardProfiles.h"
#include "Executor.h"

int main(int argc, char** argv) {
  using namespace tarvik::sim;
  const std::string profile = argc > 1 ? argv[1] : "qemu-q35";
  const std::optional<BoardConfig> config = board_profile(profile);
  if (!config) {
    std::fprintf(stderr, "qemu_prediction: no board profile '%s'\n", profile.c_str());
    return 2;
  }
  // Nothing decodes the upper CMOS bank on that machine, so every byte the
  // module first reads there is all ones.
  CmosContents cmos;
  cmos.bytes.fill(0xFF);
  Board board(*config, cmos);
  // The PEI core runs the module from RAM on that machine (the unpacked PEI
  // volume, or a copy in permanent memory), so its data stores take effect.
  ImageOptions options;
  options.writable = true;
  const BootResult result = make_image_executor(options)->boot(board, {});

  nlohmann::json out;
  out["board"] = profile;
  out["executor"] = "image";
  out["faults"] = result.faults;
  out["breaches"] = nlohmann::json::array();
  for (const auto& b : board.breaches()) out["breaches"].push_back(b.kind + ": " + b.detail);
  out["trace"] = nlohmann::json::array();
  for (const auto& a : board.trace()) {
    out["trace"].push_back({{"space", std::string(to_string(a.space))},
                            {"dir", std::string(to_string(a.dir))},
                            {"width", a.width},
                            {"address", a.address},
                            {"value", a.value},
                            {"device", a.device},
                            {"reg", a.reg}});
  }
  std::cout << out.dump(1) << "\n";
  return result.ok() ? 0 : 1;
}
