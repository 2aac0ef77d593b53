// Named boards: the presets that tarvik-sim's --board selects.
#ifndef TARVIK_SIM_BOARD_PROFILES_H_
#define TARVIK_SIM_BOARD_PROFILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BoardConfig.h"
#include "Executor.h"

namespace tarvik::sim {

std::optional<BoardConfig> board_profile(std::string_view name);
std::vector<std::string> board_profile_names();
// Where that board's firmware runs the module; flash for a name it does not know.
RunsFrom board_profile_runs_from(std::string_view name);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_BOARD_PROFILES_H_
