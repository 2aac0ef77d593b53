// Errors in the user's input: an option, a scenario file, an NVRAM file.
// They name the file, line and field where there is one, and end the run
// with exit status 2.
#ifndef TARVIK_CLI_DIAGNOSTICS_H_
#define TARVIK_CLI_DIAGNOSTICS_H_

#include <cstdint>
#include <string>

namespace tarvik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFindings = 1;  // a failed expectation, a breach, a fault
inline constexpr int kExitUsage = 2;     // bad input, missing image, I/O error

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
      if (line != 0) out += ":" + std::to_string(line);
      if (column != 0) out += ":" + std::to_string(column);
      out += ": ";
    }
    if (!field.empty()) out += field + ": ";
    return out + message;
  }
};

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_DIAGNOSTICS_H_
