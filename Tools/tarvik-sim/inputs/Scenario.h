// Scenario files: a board, a sequence of boots on it (the battery-backed
// CMOS carries from one to the next), and what each boot must leave behind.
// The format is described in scenarios/README.md.
#ifndef TARVIK_INPUTS_SCENARIO_H_
#define TARVIK_INPUTS_SCENARIO_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/BootSettings.h"
#include "inputs/Diagnostics.h"

namespace tarvik::inputs {

// Where a boot's CMOS comes from.
struct CmosSource {
  enum class Kind { Blank, Valid, File } kind = Kind::Blank;
  std::string path;  // Kind::File
};

struct Expectation {
  std::map<unsigned, std::uint8_t> cmos;         // cell -> byte
  std::map<unsigned, std::uint8_t> ec_ram;       // address -> byte
  std::map<std::string, std::uint32_t> windows;  // io0..io3, memory, dmi_io0..3, dmi_memory
  std::map<std::uint32_t, std::uint32_t> pcr;    // private configuration address -> value
  std::optional<std::uint32_t> smi_en;
  std::optional<bool> interrupts;
  std::optional<std::uint64_t> resume_notices;
  std::optional<bool> no_breaches;  // false: at least one breach
};

struct ScenarioBoot {
  std::string name;
  BootVariant variant;
  std::optional<CmosSource> cmos;  // replaces the carried CMOS before this boot
  std::optional<Expectation> expect;
};

struct Scenario {
  std::string file;
  std::string description;
  std::optional<ExecutorKind> executor;
  BoardSettings board;
  CmosSource cmos;
  std::map<unsigned, std::uint8_t> cmos_cells;  // set on top of `cmos` before the first boot
  std::vector<ScenarioBoot> boots;
};

struct LoadedScenario {
  std::optional<Scenario> scenario;
  InputError error;
};

LoadedScenario load_scenario(const std::string& path);
// The same reader on the file's contents; `path` names it in errors and
// anchors the CMOS files it refers to.
LoadedScenario load_scenario_text(std::string_view text, const std::string& path);

// "blank", "valid" or a CMOS file (the NVRAM format), relative paths taken
// from `base_dir`.
std::optional<CmosSource> parse_cmos_source(const std::string& text, const std::string& base_dir);

// The CMOS a boot starts from; an error names the file when it is one.
std::optional<sim::CmosContents> load_cmos(const CmosSource& source, InputError& error);

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_SCENARIO_H_
