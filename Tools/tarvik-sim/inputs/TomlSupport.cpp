// The strict TOML reader's checks of keys, types and numbers.
#include "inputs/TomlSupport.h"

#include "inputs/Files.h"

namespace tarvik::inputs {

std::optional<toml::table> TomlReader::parse() {
  auto text = read_input_file(file_, kTextFileCap);
  if (!text) {
    error_ = {file_, 0, 0, "", text.error.what};
    failed_ = true;
    return std::nullopt;
  }
  return parse_text(*text.value);
}

// Turns toml++'s exception into the reader's own convention: nullopt, with the place and reason
// kept in error_.
std::optional<toml::table> TomlReader::parse_text(std::string_view text) {
  try {
    return toml::parse(text, file_);
  } catch (const toml::parse_error& e) {
    std::string why(e.description());
    // TOML reads no number with a leading zero; the command line's 010 is
    // ten, so a file's 010 gets the rule of the file.
    if (why.find("leading zero") != std::string::npos)
      why =
          "a number in a TOML file is decimal without leading zeros (10, not 010), or hex "
          "after 0x";
    error_ = {file_, e.source().begin.line, e.source().begin.column, "", why};
    failed_ = true;
    return std::nullopt;
  }
}

// The first error wins, since later ones often follow from it. Returning false lets a caller write
// "return fail(...)" in one step.
bool TomlReader::fail(const toml::source_region& where, std::string field, std::string message) {
  if (!failed_) {
    error_ = {file_, where.begin.line, where.begin.column, std::move(field), std::move(message)};
    failed_ = true;
  }
  return false;
}

bool TomlReader::only_keys(const toml::table& table, const std::string& prefix,
                           std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, node] : table) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key.str() == name;
    if (!known) {
      std::string names;
      for (std::string_view name : allowed)
        names += (names.empty() ? "" : ", ") + std::string(name);
      return fail(key.source(), join_field(prefix, key.str()),
                  "unknown key (expected one of: " + names + ")");
    }
  }
  return true;
}

// A missing key counts as success and leaves out untouched, so the caller's default stands.
bool TomlReader::get_bool(const toml::table& table, const std::string& prefix, std::string_view key,
                          bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_boolean())
    return fail(node->source(), join_field(prefix, key), "must be true or false");
  out = node->as_boolean()->get();
  return true;
}

bool TomlReader::as_uint(const toml::node& node, const std::string& field, const NumberRule& rule,
                         std::uint64_t& out) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) {
    return fail(node.source(), field,
                "must be an integer from " + range_text(rule) + " (decimal, or hex after 0x)");
  }
  // The integer's format is a two-bit field: binary 1, octal 2, hex 3.
  const toml::value_flags format = integer->flags() & toml::value_flags::format_as_hexadecimal;
  // Hexadecimal sets both format bits, so the masked value must equal it. A plain non-zero test
  // would let octal (2) through as hex (3).
  const bool hexadecimal = format == toml::value_flags::format_as_hexadecimal;
  if (format != toml::value_flags::none && !hexadecimal) {
    return fail(node.source(), field, "write numbers in decimal, or in hex after 0x");
  }
  const std::int64_t value = integer->get();
  // The sign is tested before the cast to unsigned, which would turn -1 into 18446744073709551615
  // and make the range error quote that number.
  if (value < 0) {
    return fail(node.source(), field,
                "must be an integer from " + range_text(rule) + " (decimal, or hex after 0x)");
  }
  // The number goes into a range error in the base the file used, so that the user can find it
  // there.
  const auto shown = hexadecimal ? number_text(static_cast<std::uint64_t>(value), {"", 0, 0, true})
                                 : std::to_string(value);
  auto checked = check_range(static_cast<std::uint64_t>(value), shown, rule);
  if (!checked) return fail(node.source(), field, checked.error.what);
  out = *checked.value;
  return true;
}

// Absence is a success that leaves out as it was. The value goes through a local first, so a
// rejected number does not reach out either.
bool TomlReader::get_uint(const toml::table& table, const std::string& prefix, std::string_view key,
                          const NumberRule& rule, std::optional<std::uint64_t>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  std::uint64_t value = 0;
  if (!as_uint(*node, join_field(prefix, key), rule, value)) return false;
  out = value;
  return true;
}

// Follows the same rule as the other getters: an absent key is fine, a key of the wrong type is an
// error.
bool TomlReader::get_string(const toml::table& table, const std::string& prefix,
                            std::string_view key, std::optional<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_string()) return fail(node->source(), join_field(prefix, key), "must be a string");
  out = node->as_string()->get();
  return true;
}

// TOML keys are text even when they look like numbers, so 0xF8 goes through parse_number here
// instead of as_uint. The error points at the key, not at its value.
bool TomlReader::key_number(const toml::key& key, const std::string& field, const NumberRule& rule,
                            std::uint64_t& out) {
  auto parsed = parse_number(key.str(), rule);
  if (!parsed) return fail(key.source(), field, "key " + parsed.error.what);
  out = *parsed.value;
  return true;
}

}  // namespace tarvik::inputs
