// The board the module's reads showed: each register's first value read
// before anything wrote it, the CMOS cells, the EC's delays, and the inputs
// the bus does not show; and that board written as a scenario file for
// --emit-board.
#ifndef TARVIK_CHECK_INFERENCE_H_
#define TARVIK_CHECK_INFERENCE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "check/Replay.h"
#include "inputs/BootSettings.h"
#include "models/CheckReport.h"

namespace tarvik::check {

struct Inferred {
  inputs::BoardSettings settings;
  sim::CmosContents cmos;
  std::map<unsigned, std::uint8_t> cells_read;
  std::vector<models::Approximation> approximations;
};

// From the module's accesses before `until` (0: all of them), over the
// settings the board options gave.
Inferred infer_board(const Run& run, std::uint64_t until, const inputs::BoardSettings& base,
                     const models::NonBusInputs& inputs);

// The scenario file's text; `difference` is where booting it parts from
// the capture, none where it does not.
std::string toml_text(const Inferred& inferred, const models::NonBusInputs& inputs,
                      const models::CheckReport& report,
                      const std::optional<models::Divergence>& difference);

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_INFERENCE_H_
