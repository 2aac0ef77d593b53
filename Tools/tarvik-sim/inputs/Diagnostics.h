// Errors in the user's input: an option, a scenario file, an NVRAM file.
// They name the file, line and field where there is one, and end the run
// with exit status 2.
#ifndef TARVIK_INPUTS_DIAGNOSTICS_H_
#define TARVIK_INPUTS_DIAGNOSTICS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarvik::inputs {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFindings = 1;  // a failed expectation, a breach, a fault
inline constexpr int kExitUsage = 2;     // bad input, missing image, I/O error
// check: the capture, or its view, holds none of the module's accesses.
inline constexpr int kExitNothingCompared = 3;

// Text from the user's files and arguments, safe for a terminal: control
// characters (NUL, ESC, ...) and DEL become \xNN. Newlines stay when asked.
inline std::string printable(std::string_view text, bool keep_newlines = false) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keep_newlines && c == '\n')) || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

struct InputError {
  std::string file;        // empty for command-line errors
  std::uint32_t line = 0;  // 0 when unknown
  std::uint32_t column = 0;
  std::string field;  // e.g. "boot[2].expect.cmos.0xF8"
  std::string message;

  // "scenario.toml:12:5: boot[2].cut_after: must be a positive integer"
  [[nodiscard]] std::string format() const {
    std::string out;
    if (!file.empty()) {
      out += file;
      // Appended piece by piece: GCC 12 at -O3 sees a false overlap
      // (-Wrestrict) in ":" + std::string.
      if (line != 0) (out += ':') += std::to_string(line);
      if (column != 0) (out += ':') += std::to_string(column);
      out += ": ";
    }
    if (!field.empty()) out += field + ": ";
    return out + message;
  }
};

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_DIAGNOSTICS_H_
