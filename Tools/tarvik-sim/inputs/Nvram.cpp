// Reading and writing the NVRAM file's TOML: the upper CMOS bank as rows
// of eight cells.
#include "inputs/Nvram.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "inputs/TomlSupport.h"

namespace tarvik::inputs {
namespace {

// Converts the upper CMOS bank to and from TOML text. Both readers hand a parsed table to one
// checker, which tests the header, then each row, then that no row is missing, and returns
// contents only if the reader holds no error. The writer uses the same format tag, version and row
// size, so a change to these constants changes both directions.
constexpr std::string_view kFormat = "tarvik-sim cmos";
constexpr std::int64_t kVersion = 1;
constexpr unsigned kFirstCell = 0x80;
constexpr unsigned kRowBytes = 8;
constexpr NumberRule kVersionRule{"a version", 0, 0xFFFF, false};
// 0xF8 is the last row's first cell: 0xF8 + 7 is 0xFF.
constexpr NumberRule kRowRule{"a CMOS row", kFirstCell, 0xF8, true};

std::string row_key(unsigned cell) {
  char key[8];
  std::snprintf(key, sizeof key, "0x%02X", cell);
  return key;
}

CmosFile cmos_from_table(TomlReader& reader, const std::optional<toml::table>& table) {
  if (!table) return {std::nullopt, reader.error()};
  // A missing key has no place in the file, so errors about one point at the file's start.
  const toml::source_region whole{{1, 1}, {1, 1}, nullptr};

  std::optional<std::string> format;
  std::optional<std::uint64_t> version;
  sim::CmosContents cmos;
  // A scenario (or a board written by check --emit-board) has these tables.
  for (const char* key : {"boot", "board"}) {
    // Tested before the key check, which would only call "boot" or "board" an unknown key. A file
    // that also has "cells" goes on to the ordinary checks.
    if (table->get(key) != nullptr && table->get("cells") == nullptr) {
      reader.fail(table->get(key)->source(), key,
                  "this is a scenario file, not a CMOS file: run it with tarvik-sim run FILE; "
                  "a CMOS file is what --nvram writes");
      return {std::nullopt, reader.error()};
    }
  }
  bool ok = reader.only_keys(*table, "", {"format", "version", "cells"}) &&
            reader.get_string(*table, "", "format", format) &&
            reader.get_uint(*table, "", "version", kVersionRule, version);
  // An absent format leaves the optional empty, which also compares unequal, so a missing tag ends
  // here as well.
  if (ok && format != kFormat) {
    ok = reader.fail(table->get("format") ? table->get("format")->source() : whole, "format",
                     "must be \"" + std::string(kFormat) + "\" (is this a tarvik-sim CMOS file?)");
  }
  if (ok && !version) {
    ok = reader.fail(whole, "version",
                     "missing: a CMOS file says version = " + std::to_string(kVersion) +
                         " after its format line");
  }
  if (ok && version != static_cast<std::uint64_t>(kVersion)) {
    ok = reader.fail(table->get("version") ? table->get("version")->source() : whole, "version",
                     "must be " + std::to_string(kVersion));
  }
  const toml::table* cells = ok ? table->get_as<toml::table>("cells") : nullptr;
  if (ok && cells == nullptr) ok = reader.fail(whole, "cells", "missing table of CMOS rows");
  // The key each row was given under: 0xF8 and 248 are the same row.
  std::vector<std::string> seen(256 / kRowBytes);
  if (ok) {
    for (const auto& [key, node] : *cells) {
      const std::string field = "cells." + std::string(key.str());
      std::uint64_t first = 0;
      if (!reader.key_number(key, field, kRowRule, first)) break;
      // The range rule lets 0x84 through; its remainder of 4 shows that it is not the start of a
      // row.
      if (first % kRowBytes != 0) {
        reader.fail(key.source(), field, "rows start at 0x80, 0x88, ... 0xF8");
        break;
      }
      if (!seen[first / kRowBytes].empty()) {
        reader.fail(key.source(), field,
                    "row " + row_key(static_cast<unsigned>(first)) + " is given twice, as " +
                        seen[first / kRowBytes] + " and as " + std::string(key.str()));
        break;
      }
      // as_array gives null for any other type, so one test covers both a wrong type and a wrong
      // length, and bytes->get(i) below stays in bounds.
      const toml::array* bytes = node.as_array();
      if (bytes == nullptr || bytes->size() != kRowBytes) {
        reader.fail(node.source(), field, "must be an array of 8 bytes");
        break;
      }
      for (unsigned i = 0; i < kRowBytes; ++i) {
        std::uint64_t value = 0;
        if (!reader.as_uint(*bytes->get(i), field + "[" + std::to_string(i) + "]", kByteRule,
                            value)) {
          break;
        }
        // `bytes` is indexed by cell number, not by offset in the bank. The row checks keep first
        // + i at 0xFF or below.
        cmos.bytes[first + i] = static_cast<std::uint8_t>(value);
      }
      seen[first / kRowBytes] = key.str();
    }
    // Skipped if a row has already failed, and ended by the first missing row, so that one error
    // is reported and not replaced by a later one.
    for (unsigned cell = kFirstCell; cell < 0x100 && reader.error().message.empty();
         cell += kRowBytes) {
      if (seen[cell / kRowBytes].empty())
        reader.fail(cells->source(), "cells", "row " + row_key(cell) + " is missing");
    }
  }
  // Failures above leave their message in the reader, so this one test covers them all, whether
  // they came through `ok` or through a break.
  if (!reader.error().message.empty()) return {std::nullopt, reader.error()};
  return {cmos, {}};
}

}  // namespace

CmosFile read_cmos_file(const std::string& path) {
  TomlReader reader(path);
  return cmos_from_table(reader, reader.parse());
}

CmosFile read_cmos_text(std::string_view text, const std::string& file) {
  TomlReader reader(file);
  return cmos_from_table(reader, reader.parse_text(text));
}

std::string cmos_file_text(const sim::CmosContents& cmos) {
  std::string text =
      "# tarvik-sim NVRAM: the battery-backed upper CMOS bank, cells 0x80 to 0xFF.\n"
      "# Rewritten whole after every boot that uses it.\n";
  text += "format = \"" + std::string(kFormat) + "\"\n";
  text += "version = " + std::to_string(kVersion) + "\n\n[cells]\n";
  // Writes all sixteen rows in ascending order, which the reader's check for missing rows
  // requires.
  for (unsigned row = kFirstCell; row < 0x100; row += kRowBytes) {
    text += row_key(row) + " = [";
    for (unsigned i = 0; i < kRowBytes; ++i) {
      char byte[8];
      // The longest piece, ", 0xFF", takes seven characters with its terminator.
      std::snprintf(byte, sizeof byte, "%s0x%02X", i == 0 ? "" : ", ", cmos.bytes[row + i]);
      text += byte;
    }
    text += "]\n";
  }
  return text;
}

}  // namespace tarvik::inputs
