// The three outputs of decoded cycles. Every name and number printed is the
// cycle's own; nothing is made up for a field the cycle did not reach: it is
// left out of the text, null in JSON and empty in CSV.
#include "lpc/CycleOutput.h"

#include <cstdio>

namespace tarvik::lpc {

namespace {

// Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict)
// in chains of std::string's operator+.
template <typename... Parts>
void put(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
}

void put_quoted_or_null(std::string& out, bool present, std::string_view text) {
  if (present) {
    put(out, "\"", text, "\"");
  } else {
    out += "null";
  }
}

void append_hex(std::string& out, std::uint64_t value, int digits) {
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits,
                              static_cast<unsigned long long>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

int address_digits(CycleKind kind) {
  switch (kind) {
    case CycleKind::Io:
      return 4;
    case CycleKind::Firmware:
      return 7;
    default:
      return 8;
  }
}

// Whether the cycle carried its whole address: one cut off inside it has no
// address to show, only some of its high nibbles.
bool has_address(const Cycle& c) {
  switch (c.kind) {
    case CycleKind::Io:
      return c.address_nibbles == 4;
    case CycleKind::Memory:
      return c.address_nibbles == 8;
    case CycleKind::Firmware:
      return c.address_nibbles == 7;
    default:
      return false;
  }
}

// Whether the cycle got as far as all its data.
bool whole(const Cycle& c) {
  if (c.data.empty()) return false;
  if (c.kind == CycleKind::Firmware) {
    // MSIZE 0000, 0001, 0010, 0100 and 0111: 1, 2, 4, 16 and 128 bytes.
    constexpr unsigned kBytes[] = {1, 2, 4, 0, 16, 0, 0, 128};
    return c.msize < 8 && c.data.size() == kBytes[c.msize];
  }
  return c.data.size() == 1;
}

// The data as one little-endian number, for up to 4 bytes.
bool data_value(const Cycle& c, std::uint64_t& value) {
  if (!whole(c) || c.data.size() > 4) return false;
  value = 0;
  for (std::size_t i = 0; i < c.data.size(); ++i) value |= std::uint64_t{c.data[i]} << (8 * i);
  return true;
}

void append_bytes(std::string& out, const Cycle& c) {
  char buffer[4];
  for (std::size_t i = 0; i < c.data.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", c.data[i]);
    if (i != 0) out += ' ';
    out += buffer;
  }
}

std::string_view space_name(const Cycle& c) {
  switch (c.kind) {
    case CycleKind::Io:
      return "io";
    case CycleKind::Memory:
      return "mem";
    case CycleKind::Firmware:
      return "firmware";
    default:
      return "";
  }
}

bool has_dir(const Cycle& c) {
  return c.kind == CycleKind::Io || c.kind == CycleKind::Memory || c.kind == CycleKind::Firmware ||
         c.kind == CycleKind::Dma || c.kind == CycleKind::BusMaster;
}

std::string_view dir_name(const Cycle& c) { return c.dir == Direction::Read ? "read" : "write"; }

// Whether SYNC is the cycle's to tell (the decoder follows it).
bool has_sync(const Cycle& c) {
  return c.kind == CycleKind::Io || c.kind == CycleKind::Memory || c.kind == CycleKind::Firmware;
}

}  // namespace

std::string sample_time_ns(std::uint64_t sample, std::uint64_t samplerate_hz) {
  if (samplerate_hz == 0) return "";
  // Picoseconds, rounded: a 64-bit product overflows past 5 hours at 1 GHz.
  const unsigned __int128 ps =
      (static_cast<unsigned __int128>(sample) * 1000000000000ULL + samplerate_hz / 2) /
      samplerate_hz;
  const auto ns = static_cast<unsigned long long>(ps / 1000);
  auto frac = static_cast<unsigned>(ps % 1000);
  std::string out = std::to_string(ns);
  if (frac != 0) {
    char buffer[8];
    int digits = 3;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    std::snprintf(buffer, sizeof buffer, ".%0*u", digits, frac);
    out += buffer;
  }
  return out;
}

bool is_plain_access(const Cycle& c) {
  return (c.kind == CycleKind::Io || c.kind == CycleKind::Memory) && c.problems == kProblemNone &&
         c.sync == Sync::Ready && whole(c);
}

CycleWriter::CycleWriter(std::ostream& out, CycleFormat format, std::uint64_t samplerate_hz)
    : out_(out), format_(format), samplerate_hz_(samplerate_hz) {}

void CycleWriter::header() {
  switch (format_) {
    case CycleFormat::Csv:
      out_ << "space,dir,width,address,value,t_ns,cycle,sync,waits,problem,first_sample,"
              "last_sample,start,idsel,msize,channel,size,data\n";
      break;
    case CycleFormat::Text:
      out_ << "        t (ns)  cycle       dir    address       data  sync          "
              "problem  samples\n";
      break;
    case CycleFormat::Json:
      break;
  }
}

void CycleWriter::cycle(const Cycle& c) {
  if (!header_written_) {
    header_written_ = true;
    header();
  }
  line_.clear();
  switch (format_) {
    case CycleFormat::Text:
      text(c);
      break;
    case CycleFormat::Json:
      json(c);
      break;
    case CycleFormat::Csv:
      csv(c);
      break;
  }
  out_ << line_;
}

void CycleWriter::text(const Cycle& c) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%14s  %-10s  ",
                sample_time_ns(c.first_sample, samplerate_hz_).c_str(),
                std::string(to_string(c.kind)).c_str());
  line_ += buffer;
  std::string middle;
  if (has_dir(c)) middle += dir_name(c);
  middle.resize(7, ' ');
  if (has_address(c)) {
    append_hex(middle, c.address, address_digits(c.kind));
  } else if (c.kind == CycleKind::Dma) {
    put(middle, "channel ", std::to_string(c.channel & 0x7), " size ", std::to_string(c.size));
  } else {
    middle += "START ";
    append_hex(middle, c.start, 1);
  }
  if (!c.data.empty()) {
    middle += c.dir == Direction::Read ? " -> " : " <- ";
    std::uint64_t value = 0;
    if (data_value(c, value)) {
      append_hex(middle, value, static_cast<int>(c.data.size() * 2));
    } else {
      append_bytes(middle, c);
      if (!whole(c)) middle += " ...";
    }
  }
  if (c.kind == CycleKind::Firmware)
    put(middle, " (idsel ", std::to_string(c.idsel), ", msize ", std::to_string(c.msize), ")");
  if (middle.size() < 31) middle.resize(31, ' ');
  line_ += middle;
  line_ += "  ";
  std::string sync;
  if (has_sync(c)) {
    sync = to_string(c.sync);
    if (c.waits != 0)
      put(sync, " +", std::to_string(c.waits), c.long_wait ? " long" : " short", " waits");
  }
  if (sync.size() < 12) sync.resize(12, ' ');
  line_ += sync;
  const std::string problems = problem_names(c.problems);
  line_ += "  ";
  line_ += problems.empty() ? "-" : problems;
  put(line_, "  ", std::to_string(c.first_sample), "-", std::to_string(c.last_sample), "\n");
}

void CycleWriter::json(const Cycle& c) {
  line_ += is_plain_access(c) ? R"({"type":"access")" : R"({"type":"cycle")";
  const std::string_view space = space_name(c);
  line_ += ",\"space\":";
  put_quoted_or_null(line_, !space.empty(), space);
  line_ += ",\"dir\":";
  put_quoted_or_null(line_, has_dir(c), dir_name(c));
  std::uint64_t value = 0;
  const bool has_value = data_value(c, value);
  line_ += ",\"width\":";
  line_ += has_value ? std::to_string(c.data.size() * 8) : "null";
  line_ += ",\"address\":";
  if (has_address(c)) {
    line_ += '"';
    append_hex(line_, c.address, address_digits(c.kind));
    line_ += '"';
  } else {
    line_ += "null";
  }
  line_ += ",\"value\":";
  if (has_value) {
    line_ += '"';
    append_hex(line_, value, static_cast<int>(c.data.size() * 2));
    line_ += '"';
  } else {
    line_ += "null";
  }
  line_ += ",\"t_ns\":";
  const std::string t = sample_time_ns(c.first_sample, samplerate_hz_);
  line_ += t.empty() ? "null" : t;
  line_ += ",\"cycle\":\"";
  line_ += to_string(c.kind);
  line_ += "\",\"sync\":";
  put_quoted_or_null(line_, has_sync(c), to_string(c.sync));
  put(line_, ",\"waits\":", std::to_string(c.waits));
  if (c.long_wait) line_ += ",\"long_wait\":true";
  const std::string problems = problem_names(c.problems);
  if (!problems.empty()) put(line_, ",\"problem\":\"", problems, "\"");
  put(line_, ",\"first_sample\":", std::to_string(c.first_sample),
      ",\"last_sample\":", std::to_string(c.last_sample));
  line_ += ",\"start\":\"";
  append_hex(line_, c.start, 1);
  line_ += '"';
  if (c.kind == CycleKind::Firmware) {
    put(line_, ",\"idsel\":", std::to_string(c.idsel), ",\"msize\":", std::to_string(c.msize));
  }
  if (c.kind == CycleKind::Dma) {
    put(line_, ",\"channel\":", std::to_string(c.channel & 0x7),
        ",\"tc\":", (c.channel & 0x8) != 0 ? "true" : "false",
        ",\"size\":", std::to_string(c.size));
  }
  if (!c.data.empty() && !has_value) {
    line_ += ",\"data\":\"";
    append_bytes(line_, c);
    line_ += '"';
  }
  line_ += "}\n";
}

void CycleWriter::csv(const Cycle& c) {
  line_ += space_name(c);
  line_ += ',';
  if (has_dir(c)) line_ += dir_name(c);
  line_ += ',';
  std::uint64_t value = 0;
  const bool has_value = data_value(c, value);
  if (has_value) line_ += std::to_string(c.data.size() * 8);
  line_ += ',';
  if (has_address(c)) append_hex(line_, c.address, address_digits(c.kind));
  line_ += ',';
  if (has_value) append_hex(line_, value, static_cast<int>(c.data.size() * 2));
  line_ += ',';
  line_ += sample_time_ns(c.first_sample, samplerate_hz_);
  line_ += ',';
  line_ += to_string(c.kind);
  line_ += ',';
  if (has_sync(c)) line_ += to_string(c.sync);
  put(line_, ",", std::to_string(c.waits), ",");
  const std::string problems = problem_names(c.problems);
  // Several problems are one field, so they are quoted.
  if (problems.find(',') != std::string::npos) {
    put(line_, "\"", problems, "\"");
  } else {
    line_ += problems;
  }
  put(line_, ",", std::to_string(c.first_sample), ",", std::to_string(c.last_sample), ",");
  append_hex(line_, c.start, 1);
  line_ += ',';
  if (c.kind == CycleKind::Firmware)
    put(line_, std::to_string(c.idsel), ",", std::to_string(c.msize));
  else
    line_ += ',';
  line_ += ',';
  if (c.kind == CycleKind::Dma)
    put(line_, std::to_string(c.channel & 0x7), ",", std::to_string(c.size));
  else
    line_ += ',';
  line_ += ',';
  if (!c.data.empty() && !has_value) append_bytes(line_, c);
  line_ += '\n';
}

}  // namespace tarvik::lpc
