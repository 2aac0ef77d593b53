// What a sigrok session file must be before libsigrok is given it: a zip
// archive whose directory is sound, with a `version` of 1 or 2, a metadata
// INI file whose values make sense, and every sample entry it names.
// libsigrok then only ever reads files this code has looked at first.
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "lpc/Readers.h"

namespace tarvik::lpc {

namespace {

// Far above what a real metadata file holds (a few hundred bytes), far
// below what would cost memory.
constexpr zip_uint64_t kMaxMetadataBytes = 1 << 20;
constexpr unsigned kMaxProbes = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// "24 MHz", "200 MHz", "1 GHz", "500 kHz", "0.5 MHz", "1000000 Hz" or a bare
// number of Hz: the forms sigrok writes. Exact in integers, or refused.
bool parse_samplerate(std::string_view s, std::uint64_t& hz) {
  std::uint64_t scale = 1;
  std::string_view number = trim(s);
  if (number.ends_with("Hz")) {
    number.remove_suffix(2);
    if (!number.empty() && (number.back() == 'k' || number.back() == 'M' || number.back() == 'G')) {
      scale = number.back() == 'k' ? 1'000 : number.back() == 'M' ? 1'000'000 : 1'000'000'000;
      number.remove_suffix(1);
    }
    number = trim(number);
  }
  const auto dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
  std::uint64_t w = 0;
  if (!parse_number(whole, w)) return false;
  if (w > UINT64_MAX / scale) return false;
  std::uint64_t total = w * scale;
  std::uint64_t place = scale;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return false;
    if (place % 10 != 0) return false;  // finer than 1 Hz
    place /= 10;
    total += static_cast<std::uint64_t>(c - '0') * place;
  }
  if (dot != std::string_view::npos && fraction.empty()) return false;
  hz = total;
  return true;
}

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads a whole small entry, its CRC checked by libzip at the end.
bool read_entry(zip_t* zip, zip_uint64_t index, zip_uint64_t size, const std::string& where,
                std::string& out, RecordingError& error) {
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) {
    error = {where, std::string("cannot be opened: ") + zip_strerror(zip)};
    return false;
  }
  out.assign(size, '\0');
  const zip_int64_t got = zip_fread(file, out.data(), size);
  // One more read must find the entry's end, where libzip checks its CRC.
  char extra = 0;
  const zip_int64_t more = got == static_cast<zip_int64_t>(size) ? zip_fread(file, &extra, 1) : 0;
  const std::string why = zip_error_strerror(zip_file_get_error(file));
  zip_fclose(file);
  if (got != static_cast<zip_int64_t>(size) || more != 0) {
    error = {where, got < 0 || more < 0 ? "cannot be read: " + why
                                        : "does not hold the " + std::to_string(size) +
                                              " bytes the zip directory gives it"};
    return false;
  }
  return true;
}

bool check_zip(zip_t* zip, const std::string& name, SessionFacts& facts, RecordingError& error) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::map<std::string, std::pair<zip_uint64_t, zip_uint64_t>, std::less<>> entries;  // index, size
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      error = {name + " entry " + std::to_string(i),
               std::string("unreadable in the zip directory: ") + zip_strerror(zip)};
      return false;
    }
    const std::string entry = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    const std::string where = name + " entry " + (entry.empty() ? std::to_string(i) : entry);
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_METHOD)) {
      error = {where, "has no size or method in the zip directory"};
      return false;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      error = {where, "is encrypted"};
      return false;
    }
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      error = {where, "is compressed with method " + std::to_string(st.comp_method) +
                          "; session files use deflate or none"};
      return false;
    }
    if (!entries.emplace(entry, std::make_pair(static_cast<zip_uint64_t>(i), st.size)).second) {
      error = {where, "appears twice in the zip directory"};
      return false;
    }
  }

  const auto version = entries.find("version");
  if (version == entries.end()) {
    error = {name, "has no `version` entry: not a sigrok session file"};
    return false;
  }
  std::string text;
  if (version->second.second > 16) {
    error = {name + " entry version",
             "holds " + std::to_string(version->second.second) + " bytes, not a version number"};
    return false;
  }
  if (!read_entry(zip, version->second.first, version->second.second, name + " entry version", text,
                  error))
    return false;
  const std::string_view v = trim(std::string_view(text).substr(0, text.find('\n')));
  if (v == "1" || v == "2") {
    facts.version = v[0] - '0';
  } else {
    error = {name + " entry version", std::string("says \"").append(v.substr(0, 16)) +
                                          "\"; session files are version 1 or 2"};
    return false;
  }

  const auto metadata = entries.find("metadata");
  if (metadata == entries.end()) {
    error = {name, "has no `metadata` entry"};
    return false;
  }
  if (metadata->second.second > kMaxMetadataBytes) {
    error = {name + " entry metadata", "holds " + std::to_string(metadata->second.second) +
                                           " bytes, more than metadata ever does"};
    return false;
  }
  if (!read_entry(zip, metadata->second.first, metadata->second.second, name + " entry metadata",
                  text, error))
    return false;
  if (!parse_session_metadata(text, name + " entry metadata", facts, error)) return false;
  const std::string capturefile = facts.chunks.empty() ? "" : facts.chunks.front();
  facts.chunks.clear();

  auto add_chunk = [&](const std::string& entry, zip_uint64_t size) {
    if (size % facts.unitsize != 0) {
      error = {name + " entry " + entry, "holds " + std::to_string(size) +
                                             " bytes, not whole samples of " +
                                             std::to_string(facts.unitsize) + " bytes"};
      return false;
    }
    facts.chunks.push_back(entry);
    facts.sample_bytes += size;
    return true;
  };
  if (facts.version == 1) {
    const auto it = entries.find(capturefile);
    if (it == entries.end()) {
      error = {name,
               "has no `" + capturefile + "` entry, which its metadata names for the samples"};
      return false;
    }
    if (!add_chunk(capturefile, it->second.second)) return false;
  } else {
    // Chunks logic-1-1, logic-1-2, ...: the numbers must run without a gap,
    // or samples would be missing from the middle.
    std::map<std::uint64_t, std::pair<std::string, zip_uint64_t>> numbered;
    const std::string prefix = capturefile + "-";
    for (const auto& [entry, where] : entries) {
      if (!entry.starts_with(prefix)) continue;
      std::uint64_t n = 0;
      if (!parse_number(std::string_view(entry).substr(prefix.size()), n) || n == 0) continue;
      numbered.emplace(n, std::make_pair(entry, where.second));
    }
    if (numbered.empty()) {
      error = {name, "has no `" + prefix +
                         "1` entry, the first chunk of samples its metadata "
                         "names"};
      return false;
    }
    std::uint64_t expect = 1;
    for (const auto& [n, chunk] : numbered) {
      if (n != expect) {
        std::string message = "misses the chunk `" + prefix + std::to_string(expect) + "`: `";
        message += chunk.first;
        message += expect == 1 ? "` comes first"
                               : "` follows `" + prefix + std::to_string(expect - 1) + "`";
        error = {name, message};
        return false;
      }
      if (!add_chunk(chunk.first, chunk.second)) return false;
      ++expect;
    }
  }
  return true;
}

bool open_failed(const std::string& name, int code, RecordingError& error) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  const std::string why = zip_message(&ze);
  zip_error_fini(&ze);
  error = {name, (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
                     ? "is not a sound zip archive (truncated or damaged: " + why + ")"
                     : "cannot be opened as a zip archive: " + why};
  return false;
}

}  // namespace

bool parse_session_metadata(std::string_view text, const std::string& where, SessionFacts& facts,
                            RecordingError& error) {
  std::string section;
  std::map<std::string, std::map<std::string, std::pair<std::string, unsigned>>> sections;
  unsigned line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string at = where + " line " + std::to_string(line_no);
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
        error = {at, "holds a control character (byte " +
                         std::to_string(static_cast<unsigned char>(c)) + "): not INI text"};
        return false;
      }
    }
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) {
        error = {at, std::string("\"").append(line.substr(0, 60)) + "\" is not a [section]"};
        return false;
      }
      section = std::string(trim(line.substr(1, line.size() - 2)));
      if (sections.contains(section)) {
        error = {at, "section [" + section + "] appears twice"};
        return false;
      }
      sections[section];
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      error = {at,
               std::string("\"").append(line.substr(0, 60)) + "\" is not KEY=VALUE or a [section]"};
      return false;
    }
    if (section.empty()) {
      error = {at, "a key before any [section]"};
      return false;
    }
    const std::string key(trim(line.substr(0, eq)));
    const std::string value(trim(line.substr(eq + 1)));
    if (!sections[section].emplace(key, std::make_pair(value, line_no)).second) {
      std::string message = "key \"" + key + "\" appears twice in [";
      message += section;
      message += "]";
      error = {at, message};
      return false;
    }
  }

  for (const auto& [name, keys] : sections) {
    if (name.starts_with("device ") && name != "device 1") {
      error = {where, "describes [" + name + "]; only one device a file is read"};
      return false;
    }
  }
  const auto device = sections.find("device 1");
  if (device == sections.end()) {
    error = {where, "has no [device 1] section"};
    return false;
  }
  const auto& keys = device->second;
  auto at = [&](const std::string& key) {
    const auto it = keys.find(key);
    return where + (it == keys.end() ? std::string(" [device 1]")
                                     : " line " + std::to_string(it->second.second));
  };
  auto need = [&](const std::string& key, std::string& value) {
    const auto it = keys.find(key);
    if (it == keys.end()) {
      error = {where + " [device 1]", "has no \"" + key + "\""};
      return false;
    }
    value = it->second.first;
    return true;
  };

  std::string value;
  if (!need("capturefile", value)) return false;
  if (value.empty() || value.find('/') != std::string::npos) {
    error = {at("capturefile"), "capturefile \"" + value + "\" is not an entry name"};
    return false;
  }
  facts.chunks = {value};

  if (!need("unitsize", value)) return false;
  if (!parse_number(value, facts.unitsize) || facts.unitsize < 1 || facts.unitsize > 8) {
    error = {at("unitsize"), "unitsize \"" + value + "\" is not 1 to 8 bytes"};
    facts.unitsize = 0;
    return false;
  }

  if (!need("samplerate", value)) return false;
  if (!parse_samplerate(value, facts.samplerate_hz) || facts.samplerate_hz == 0) {
    error = {at("samplerate"), "samplerate \"" + value + "\" is not a rate above 0 Hz"};
    facts.samplerate_hz = 0;
    return false;
  }

  unsigned probes = 0;
  if (!need("total probes", value)) return false;
  if (!parse_number(value, probes) || probes < 1 || probes > kMaxProbes ||
      probes > facts.unitsize * 8) {
    error = {at("total probes"), "total probes \"" + value + "\" is not 1 to " +
                                     std::to_string(facts.unitsize * 8) + " (unitsize " +
                                     std::to_string(facts.unitsize) + ")"};
    return false;
  }
  facts.channels.assign(probes, "");
  for (const auto& [key, entry] : keys) {
    if (!key.starts_with("probe")) continue;
    unsigned n = 0;
    if (!parse_number(std::string_view(key).substr(5), n) || n < 1 || n > probes) {
      error = {at(key), "\"" + key + "\" is not a probe of the " + std::to_string(probes) +
                            " the device has"};
      return false;
    }
    facts.channels[n - 1] = entry.first;
  }
  return true;
}

bool check_session(const std::string& path, SessionFacts& facts, RecordingError& error) {
  error = {};
  facts = {};
  int code = 0;
  ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!zip) return open_failed(path, code, error);
  return check_zip(zip.get(), path, facts, error);
}

bool check_session(std::span<const std::uint8_t> bytes, const std::string& name,
                   SessionFacts& facts, RecordingError& error) {
  error = {};
  facts = {};
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!source) {
    error = {name, "cannot be read: " + zip_message(&ze)};
    zip_error_fini(&ze);
    return false;
  }
  ZipPtr zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &ze));
  if (!zip) {
    const int code = zip_error_code_zip(&ze);
    zip_source_free(source);
    zip_error_fini(&ze);
    return open_failed(name, code, error);
  }
  zip_error_fini(&ze);
  return check_zip(zip.get(), name, facts, error);
}

}  // namespace tarvik::lpc
