// Which reader a recording goes to, and where the LPC signals are among its
// channels.
#include "lpc/Recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "lpc/Readers.h"

namespace tarvik::lpc {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// What the first bytes of a recording say it is.
std::optional<RecordingFormat> sniff(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) return RecordingFormat::Session;
  std::size_t i = 0;
  while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  // A VCD opens with a keyword ($date, $timescale, $var, ...): a lone '$'
  // is as likely the first byte of raw samples.
  if (i >= size || data[i] != '$') return std::nullopt;
  std::size_t letters = 0;
  while (i + 1 + letters < size && data[i + 1 + letters] >= 'a' && data[i + 1 + letters] <= 'z')
    ++letters;
  const std::size_t after = i + 1 + letters;
  if (letters >= 3 && (after == size || data[after] == ' ' || data[after] == '\t' ||
                       data[after] == '\r' || data[after] == '\n'))
    return RecordingFormat::Vcd;
  return std::nullopt;
}

bool read_session(const std::string& path, SampleSink& sink, RecordingError& error) {
  SessionFacts facts;
  if (!check_session(path, facts, error)) return false;
  return read_session_with_libsigrok(path, facts, sink, error);
}

}  // namespace

bool read_recording(const std::string& path, const RecordingOptions& options, SampleSink& sink,
                    RecordingError& error) {
  error = {};
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? "standard input" : path;
  int fd = 0;
  if (!from_stdin) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = {path, std::string("cannot open: ") + std::strerror(errno)};
      return false;
    }
  }
  ByteSource in(fd, !from_stdin, name);
  const bool raw_options = options.samplerate_hz.has_value() || options.unitsize.has_value();

  std::optional<RecordingFormat> format = options.format;
  if (!format) {
    // Enough of a block to see past leading blank lines.
    while (in.size() < 64 && in.refill()) {
    }
    if (!in.error().empty()) {
      error = {name, "read failed: " + in.error()};
      return false;
    }
    format = sniff(in.data(), in.size());
    if (!format && !from_stdin) {
      if (ends_with_ci(path, ".sr")) format = RecordingFormat::Session;
      if (ends_with_ci(path, ".vcd")) format = RecordingFormat::Vcd;
    }
    if (!format && raw_options) format = RecordingFormat::Raw;
    if (!format) {
      error = {name, in.size() == 0
                         ? "is empty"
                         : "is neither a sigrok session file (a zip) nor a VCD; for raw samples "
                           "give --samplerate and --unitsize"};
      return false;
    }
  }

  if (*format != RecordingFormat::Raw && raw_options) {
    error = {name,
             std::string("--samplerate and --unitsize are for raw samples; this is a ") +
                 (*format == RecordingFormat::Vcd ? "VCD, whose $timescale gives its rate"
                                                  : "session file, whose metadata gives them")};
    return false;
  }
  switch (*format) {
    case RecordingFormat::Raw:
      if (!options.samplerate_hz || !options.unitsize) {
        error = {name, "raw samples need both --samplerate and --unitsize"};
        return false;
      }
      return read_raw(in, *options.samplerate_hz, *options.unitsize, sink, error);
    case RecordingFormat::Vcd:
      return read_vcd(in, options.channels, sink, error);
    case RecordingFormat::Session:
      if (from_stdin) {
        error = {name,
                 "a session file cannot be read from standard input: libsigrok opens it "
                 "as a zip file; give its path"};
        return false;
      }
      return read_session(path, sink, error);
  }
  return false;
}

namespace {

enum Role : std::uint8_t { kLclk, kLframe, kLad0, kLad1, kLad2, kLad3, kRoles };
constexpr std::array<std::string_view, kRoles> kRoleNames = {"lclk", "lframe", "lad0",
                                                             "lad1", "lad2",   "lad3"};

// The role a channel's usual name gives it. A VCD's vector `lad` comes as
// `lad[0]`..`lad[3]`; a name under a scope ("top.lpc.lclk") counts by its
// last part.
std::optional<Role> role_of_name(std::string_view channel) {
  const auto dot = channel.rfind('.');
  if (dot != std::string_view::npos) channel = channel.substr(dot + 1);
  const std::string n = lower(channel);
  if (n == "lclk" || n == "clk") return kLclk;
  if (n == "lframe" || n == "lframe#" || n == "lframe_n") return kLframe;
  for (int i = 0; i < 4; ++i) {
    const std::string digit(1, static_cast<char>('0' + i));
    if (n == "lad" + digit || n == "lad[" + digit + "]") return static_cast<Role>(kLad0 + i);
  }
  return std::nullopt;
}

std::optional<Role> role_of_key(std::string_view key) {
  const std::string k = lower(key);
  if (k == "clk") return kLclk;
  if (k == "lframe#" || k == "lframe_n") return kLframe;
  for (int r = 0; r < kRoles; ++r)
    if (k == kRoleNames[static_cast<std::size_t>(r)]) return static_cast<Role>(r);
  return std::nullopt;
}

std::string channel_label(const std::vector<std::string>& channels, std::size_t bit) {
  const std::string& n = channels[bit];
  return n.empty() || n == std::to_string(bit) ? std::to_string(bit)
                                               : std::to_string(bit) + "=" + n;
}

std::string channel_list(const std::vector<std::string>& channels) {
  // A simulator's VCD may hold thousands; the first ones say enough.
  constexpr std::size_t kShown = 64;
  std::string out = "the recording's channels (bit=name): ";
  for (std::size_t bit = 0; bit < channels.size() && bit < kShown; ++bit) {
    if (bit > 0) out += ", ";
    out += channel_label(channels, bit);
  }
  if (channels.size() > kShown)
    out += ", and " + std::to_string(channels.size() - kShown) + " more";
  if (channels.empty()) out += "none";
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A mapped value: a channel's name, exactly, else ignoring case, else a bit.
std::optional<std::size_t> resolve_channel(const std::vector<std::string>& channels,
                                           std::string_view value, std::string& message) {
  for (std::size_t bit = 0; bit < channels.size(); ++bit)
    if (channels[bit] == value) return bit;
  std::optional<std::size_t> found;
  for (std::size_t bit = 0; bit < channels.size(); ++bit) {
    if (lower(channels[bit]) != lower(value)) continue;
    if (found) {
      message = "channel \"" + std::string(value) + "\" matches both " +
                channel_label(channels, *found) + " and " + channel_label(channels, bit) +
                " when case is ignored";
      return std::nullopt;
    }
    found = bit;
  }
  if (found) return found;
  std::size_t bit = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, bit);
  if (!value.empty() && ec == std::errc() && ptr == end) {
    if (bit < channels.size()) return bit;
    message = "bit " + std::string(value) + " is past the recording's " +
              std::to_string(channels.size()) + " channels";
    return std::nullopt;
  }
  message = "no channel is named \"" + std::string(value) + "\"";
  return std::nullopt;
}

}  // namespace

bool find_lpc_signals(const std::vector<std::string>& channels, std::string_view mapping,
                      LpcSignals& out, std::string& message) {
  message.clear();
  std::array<std::optional<std::size_t>, kRoles> bits{};
  std::array<bool, kRoles> mapped{};

  std::string_view rest = mapping;
  while (!trim(rest).empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      message = "--channels: \"" + std::string(item) +
                "\" is not SIGNAL=CHANNEL (signals: lclk, lframe, lad0 to lad3)";
      return false;
    }
    const std::string_view key = trim(item.substr(0, eq));
    const std::string_view value = trim(item.substr(eq + 1));
    const auto role = role_of_key(key);
    if (!role) {
      message = "--channels: \"" + std::string(key) +
                "\" is not an LPC signal (signals: lclk, lframe, lad0 to lad3)";
      return false;
    }
    if (mapped[*role]) {
      message = "--channels: " + std::string(kRoleNames[*role]) + " is mapped twice";
      return false;
    }
    std::string why;
    const auto bit = resolve_channel(channels, value, why);
    if (!bit) {
      message = "--channels: " + std::string(kRoleNames[*role]) + "=" + std::string(value) + ": " +
                why + "; " + channel_list(channels);
      return false;
    }
    mapped[*role] = true;
    bits[*role] = *bit;
  }

  for (std::size_t bit = 0; bit < channels.size(); ++bit) {
    const auto role = role_of_name(channels[bit]);
    if (!role || mapped[*role]) continue;
    if (bits[*role]) {
      message = "both " + channel_label(channels, *bits[*role]) + " and " +
                channel_label(channels, bit) + " look like " + std::string(kRoleNames[*role]) +
                "; say which with --channels";
      return false;
    }
    bits[*role] = bit;
  }

  std::string missing;
  for (int r = 0; r < kRoles; ++r) {
    if (bits[static_cast<std::size_t>(r)]) continue;
    if (!missing.empty()) missing += ", ";
    missing += kRoleNames[static_cast<std::size_t>(r)];
  }
  if (!missing.empty()) {
    message = "no channel found for " + missing +
              " (give --channels lclk=...,lframe=...,lad0=...,lad1=...,lad2=...,lad3=...); " +
              channel_list(channels);
    return false;
  }
  for (int a = 0; a < kRoles; ++a) {
    for (int b = a + 1; b < kRoles; ++b) {
      if (bits[static_cast<std::size_t>(a)] != bits[static_cast<std::size_t>(b)]) continue;
      message = std::string(kRoleNames[static_cast<std::size_t>(a)]) + " and " +
                std::string(kRoleNames[static_cast<std::size_t>(b)]) + " are both on " +
                channel_label(channels, *bits[static_cast<std::size_t>(a)]);
      return false;
    }
  }
  out.lclk = static_cast<unsigned>(*bits[kLclk]);
  out.lframe = static_cast<unsigned>(*bits[kLframe]);
  for (int i = 0; i < 4; ++i)
    out.lad[i] = static_cast<unsigned>(*bits[static_cast<std::size_t>(kLad0) + i]);
  return true;
}

}  // namespace tarvik::lpc
