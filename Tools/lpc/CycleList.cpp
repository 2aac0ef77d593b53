// The text list of cycles the waveform writer draws.
#include "lpc/CycleList.h"

#include <charconv>

namespace tarvik::lpc {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A number in decimal or 0x hex, up to `max`.
bool number(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty() && out <= max;
}

bool bytes(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  while (true) {
    const auto comma = text.find(',');
    std::uint64_t v = 0;
    if (!number(text.substr(0, comma), 0xFF, v)) return false;
    out.push_back(static_cast<std::uint8_t>(v));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

bool parse_cycle_line(std::string_view line, WaveItem& out, bool& is_cycle, std::string& error) {
  line = line.substr(0, line.find('#'));
  const auto w = words(line);
  is_cycle = !w.empty();
  if (!is_cycle) return true;
  out = WaveItem{};
  Cycle& c = out.cycle;
  c.sync = Sync::Ready;
  auto bad = [&](std::string_view what, std::string_view word) {
    error = std::string(what) + ": '" + std::string(word) + "'";
    return false;
  };
  std::size_t at = 1;
  const std::string_view kind = w[0];
  if (kind == "other") {
    std::uint64_t v = 0;
    if (w.size() < 2 || !number(w[1], 0xF, v))
      return bad("'other' takes a START nibble", w.size() < 2 ? "" : w[1]);
    c.kind = CycleKind::Other;
    c.start = static_cast<std::uint8_t>(v);
    at = 2;
  } else {
    if (kind == "io") {
      c.kind = CycleKind::Io;
    } else if (kind == "memory" || kind == "mem") {
      c.kind = CycleKind::Memory;
    } else if (kind == "firmware" || kind == "fw") {
      c.kind = CycleKind::Firmware;
    } else if (kind == "dma") {
      c.kind = CycleKind::Dma;
    } else {
      return bad("not a cycle kind (io, memory, firmware, dma, other)", kind);
    }
    if (w.size() < 4) {
      error = "a cycle needs its kind, read or write, an address (or DMA channel) and data";
      return false;
    }
    if (w[1] == "read") {
      c.dir = Direction::Read;
    } else if (w[1] == "write") {
      c.dir = Direction::Write;
    } else {
      return bad("not read or write", w[1]);
    }
    std::uint64_t v = 0;
    if (!number(w[2], 0xFFFFFFFF, v)) return bad("not an address or channel", w[2]);
    if (c.kind == CycleKind::Dma)
      c.channel = static_cast<std::uint8_t>(v);
    else
      c.address = static_cast<std::uint32_t>(v);
    if (!bytes(w[3], c.data)) return bad("not data bytes (0x12 or 0x12,0x34)", w[3]);
    at = 4;
  }
  for (; at < w.size(); ++at) {
    const std::string_view word = w[at];
    if (word == "long") {
      c.long_wait = true;
      continue;
    }
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) return bad("not key=value or 'long'", word);
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    std::uint64_t v = 0;
    if (key == "sync") {
      if (value == "ready") {
        c.sync = Sync::Ready;
      } else if (value == "ready-more") {
        c.sync = Sync::ReadyMore;
      } else if (value == "error") {
        c.sync = Sync::Error;
      } else if (value == "reserved") {
        c.sync = Sync::Reserved;
      } else if (value == "none") {
        c.sync = Sync::None;
      } else {
        return bad("not a SYNC (ready, ready-more, error, reserved, none)", value);
      }
    } else if (key == "waits" || key == "idle" || key == "lframe" || key == "abort" ||
               key == "idsel") {
      if (!number(value, key == "idsel" ? 0xF : 1'000'000, v)) return bad("not a count", word);
      const auto n = static_cast<unsigned>(v);
      if (key == "waits") c.waits = n;
      if (key == "idle") out.idle_clocks = n;
      if (key == "lframe") out.lframe_clocks = n;
      if (key == "abort") out.abort_after = n;
      if (key == "idsel") c.idsel = static_cast<std::uint8_t>(n);
    } else {
      return bad("not one of waits, long, sync, idle, lframe, abort, idsel", word);
    }
  }
  return true;
}

std::string describe(const Cycle& c) {
  auto hex = [](std::uint64_t v, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 0xF];
    return out;
  };
  std::string out(c.kind == CycleKind::Other ? "other" : to_string(c.kind));
  if (c.kind == CycleKind::Other) return out + " " + hex(c.start, 1);
  out += c.dir == Direction::Write ? " write " : " read ";
  if (c.kind == CycleKind::Dma) {
    out += std::to_string(c.channel);
  } else {
    out += hex(c.address, c.kind == CycleKind::Io ? 4 : c.kind == CycleKind::Firmware ? 7 : 8);
  }
  out += ' ';
  for (std::size_t i = 0; i < c.data.size(); ++i) {
    if (i > 0) out += ',';
    out += hex(c.data[i], 2);
  }
  if (c.waits > 0) out += " waits=" + std::to_string(c.waits);
  if (c.long_wait) out += " long";
  if (c.sync != Sync::Ready) out += " sync=" + std::string(to_string(c.sync));
  if (c.kind == CycleKind::Firmware && c.idsel != 0) out += " idsel=" + std::to_string(c.idsel);
  return out;
}

bool read_cycle_list(std::istream& in, std::vector<WaveItem>& out, std::string& error) {
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    WaveItem item;
    bool is_cycle = false;
    std::string why;
    if (!parse_cycle_line(line, item, is_cycle, why)) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    if (is_cycle) out.push_back(std::move(item));
  }
  return true;
}

}  // namespace tarvik::lpc
