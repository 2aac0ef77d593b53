/*
 * Parses TOML and takes typed values out of it, turning what is wrong into one InputError with its
 * place. The checks return true to carry on, or false through fail, so callers can chain them with
 * &&. Only the first failure is recorded, which lets a caller look at the error once, after all
 * its checks. An absent key is no failure to the getters: they return true and leave the caller's
 * value as it was, so a required key has to be tested by the caller.
 */
#include "TomlSupport.h"

#include <fstream>
#include <sstream>

#include "BootSettings.h"

namespace tarvik::cli {

std::optional<toml::table> TomlReader::parse() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    error_ = {file_, 0, 0, "", "cannot be read"};
    failed_ = true;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_text(text.str());
}

std::optional<toml::table> TomlReader::parse_text(std::string_view text) {
  try {
    // The file name only labels source positions here; the text has already been read.
    return toml::parse(text, file_);
  } catch (const toml::parse_error& e) {
    error_ = {file_, e.source().begin.line, e.source().begin.column, "",
              std::string(e.description())};
    failed_ = true;
    return std::nullopt;
  }
}

// The first call wins: later ones leave the error alone, so a follow-on problem cannot hide its
// cause. The result is false every time, so a check can report and return in one statement.
bool TomlReader::fail(const toml::source_region& where, std::string field, std::string message) {
  if (!failed_) {
    error_ = {file_, where.begin.line, where.begin.column, std::move(field), std::move(message)};
    failed_ = true;
  }
  return false;
}

// Catches misspelt keys, which the getters would take for absent ones and pass over in silence.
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

bool TomlReader::get_bool(const toml::table& table, const std::string& prefix, std::string_view key,
                          bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_boolean())
    return fail(node->source(), join_field(prefix, key), "must be true or false");
  out = node->as_boolean()->get();
  return true;
}

bool TomlReader::as_uint(const toml::node& node, const std::string& field, std::uint64_t max,
                         std::uint64_t& out) {
  // The sign is tested before the cast: -1 as an unsigned 64-bit number would be huge, and would
  // pass when max is the largest such value.
  if (!node.is_integer() || node.as_integer()->get() < 0 ||
      static_cast<std::uint64_t>(node.as_integer()->get()) > max) {
    return fail(node.source(), field,
                "must be an integer from 0 to " + std::to_string(max) + " (0x-hex allowed)");
  }
  out = static_cast<std::uint64_t>(node.as_integer()->get());
  return true;
}

bool TomlReader::get_uint(const toml::table& table, const std::string& prefix, std::string_view key,
                          std::uint64_t max, std::optional<std::uint64_t>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  // Read into a local first, so the caller's optional stays empty when the value is refused.
  std::uint64_t value = 0;
  if (!as_uint(*node, join_field(prefix, key), max, value)) return false;
  out = value;
  return true;
}

bool TomlReader::get_string(const toml::table& table, const std::string& prefix,
                            std::string_view key, std::optional<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_string()) return fail(node->source(), join_field(prefix, key), "must be a string");
  out = node->as_string()->get();
  return true;
}

// TOML keys are text even when they look like numbers, so a key such as 0xF8 has to be parsed
// here.
bool TomlReader::key_number(const toml::key& key, const std::string& field, std::uint64_t max,
                            std::uint64_t& out) {
  auto parsed = parse_number(key.str(), max);
  if (!parsed) {
    return fail(key.source(), field,
                "key must be a number from 0 to " + std::to_string(max) + ", e.g. 0xF8");
  }
  out = *parsed.value;
  return true;
}

}  // namespace tarvik::cli
