// The scenario reader on arbitrary bytes: a scenario or a located error.
//
// The file is taken to lie in the shipped scenarios' directory, so that the
// CMOS files the seeds name (cmos/stale.cmos) resolve as they do there.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "inputs/Scenario.h"

namespace {

const std::string kPath = TARVIK_SCENARIO_DIR "/fuzzed.toml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik;
  const inputs::LoadedScenario loaded =
      inputs::load_scenario_text(fuzz::as_text(data, size), kPath);
  if (!loaded.scenario) {
    fuzz::require_input_error(loaded.error, kPath);
    return 0;
  }
  const inputs::Scenario& s = *loaded.scenario;
  fuzz::require(!s.boots.empty(), "an accepted scenario has a boot");
  // Everything the run command does next with an accepted file must work:
  // every boot becomes a board.
  for (const inputs::ScenarioBoot& boot : s.boots) {
    fuzz::require(!boot.name.empty(), "every boot has a name");
    fuzz::require(static_cast<bool>(inputs::make_board_config(s.board, boot.variant)),
                  "every boot of an accepted scenario has a board");
  }
  return 0;
}
