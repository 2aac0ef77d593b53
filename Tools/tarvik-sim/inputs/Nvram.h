// The battery-backed CMOS kept in a file between invocations.
//
// The file is TOML: a format tag, a version and the upper bank's 128 cells
// (0x80 to 0xFF) as sixteen rows of eight bytes. It is read strictly (every
// row present, eight bytes each, nothing else) and always replaced whole:
// a temporary file in the same directory, fsync, rename (ReplacedFile), so
// that a crash leaves either the old contents or the new, never a mixture.
#ifndef TARVIK_INPUTS_NVRAM_H_
#define TARVIK_INPUTS_NVRAM_H_

#include <optional>
#include <string>
#include <string_view>

#include "BoardConfig.h"
#include "inputs/Diagnostics.h"

namespace tarvik::inputs {

struct CmosFile {
  std::optional<sim::CmosContents> contents;
  InputError error;  // set when contents is empty
};

CmosFile read_cmos_file(const std::string& path);
// The same reader on the file's contents; errors name `file`.
CmosFile read_cmos_text(std::string_view text, const std::string& file);
std::string cmos_file_text(const sim::CmosContents& cmos);

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_NVRAM_H_
