#include "BoardProfiles.h"

namespace tarvik::sim {

std::optional<BoardConfig> board_profile(std::string_view name) {
  if (name == "default" || name == "h") return BoardConfig::h_pch();
  if (name == "lp") return BoardConfig::lp_pch();
  return std::nullopt;
}

std::vector<std::string> board_profile_names() { return {"default", "h", "lp"}; }

}  // namespace tarvik::sim
