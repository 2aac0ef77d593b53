// Reading TOML input strictly: every error names the file, the line and
// the field, and keys that mean nothing here are errors, not ignored.
#ifndef TARVIK_INPUTS_TOML_SUPPORT_H_
#define TARVIK_INPUTS_TOML_SUPPORT_H_

#include <toml++/toml.h>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "inputs/Diagnostics.h"
#include "inputs/Numbers.h"

namespace tarvik::inputs {

class TomlReader {
 public:
  explicit TomlReader(std::string file) : file_(std::move(file)) {}

  // Parses the whole file; on failure error() says where and why.
  std::optional<toml::table> parse();
  // The same for text already in memory, reported as coming from file().
  std::optional<toml::table> parse_text(std::string_view text);

  [[nodiscard]] const InputError& error() const { return error_; }
  [[nodiscard]] const std::string& file() const { return file_; }

  // All return false after recording the first error.
  bool fail(const toml::source_region& where, std::string field, std::string message);
  bool only_keys(const toml::table& table, const std::string& prefix,
                 std::initializer_list<std::string_view> allowed);
  bool get_bool(const toml::table& table, const std::string& prefix, std::string_view key,
                bool& out);
  bool get_uint(const toml::table& table, const std::string& prefix, std::string_view key,
                const NumberRule& rule, std::optional<std::uint64_t>& out);
  bool get_string(const toml::table& table, const std::string& prefix, std::string_view key,
                  std::optional<std::string>& out);
  // An integer node within the rule's range, written in decimal or 0x hex
  // (TOML's octal and binary forms are refused: numbers mean one thing in
  // every input of the tool).
  bool as_uint(const toml::node& node, const std::string& field, const NumberRule& rule,
               std::uint64_t& out);
  // A key such as 0xF8 or 248 within the rule's range.
  bool key_number(const toml::key& key, const std::string& field, const NumberRule& rule,
                  std::uint64_t& out);

 private:
  std::string file_;
  InputError error_;
  bool failed_ = false;
};

inline std::string join_field(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_TOML_SUPPORT_H_
