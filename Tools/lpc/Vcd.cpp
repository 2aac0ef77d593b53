// A VCD reader (IEEE 1364-2005, section 18: the four-state value change
// dump), change by change. Samples are never expanded: the stretch between
// two timestamps goes to the sink as one repeat(), so a 1 ps timescale
// costs no more than a 1 ns one.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lpc/Readers.h"

namespace tarvik::lpc {

namespace {

// A token longer than this is not VCD a logic analyzer or simulator writes
// (the widest vector value is a few thousand bits).
constexpr std::size_t kMaxToken = std::size_t{1} << 16;
// The bits of a sample.
constexpr unsigned kMaxBits = 64;

struct Var {
  std::string name;    // the reference, `[index]` added per bit for vectors
  std::string scope;   // dotted scope path
  unsigned width = 0;  // 0: a real or event, which carries no bits
  int msb = -1;        // the declared range, when there is one
  int lsb = -1;
  unsigned line = 0;
  // Where its bits sit in a sample, or -1 when they are not read.
  int offset = -1;
};

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class VcdReader {
 public:
  VcdReader(ByteSource& in, std::string_view mapping, SampleSink& sink, RecordingError& error)
      : in_(in), mapping_(mapping), sink_(sink), error_(error) {}

  bool run() {
    if (!read_header()) return false;
    if (stopped_) return true;
    if (!read_changes()) return false;
    if (stopped_) return true;
    if (started_) {
      // The values after the last timestamp hold for one sample.
      if (!sink_.repeat(value_, emitted_ ? 1 : time_ + 1)) return true;
    }
    sink_.end();
    return true;
  }

 private:
  bool fail(const std::string& message) {
    error_ = {in_.name() + " line " + std::to_string(line_), message};
    return false;
  }

  // The next whitespace-separated token, or false at the end of the input
  // (with error_ set when the input broke off or held a byte VCD has no
  // use for). In $comment, $date and $version any byte above 0x7F passes.
  bool token(std::string_view& out, bool free_text = false) {
    std::size_t i = 0;
    for (;;) {
      const std::uint8_t* p = in_.data();
      const std::size_t n = in_.size();
      while (i < n && (p[i] == ' ' || p[i] == '\n' || p[i] == '\t' || p[i] == '\r' ||
                       p[i] == '\v' || p[i] == '\f')) {
        line_ += p[i] == '\n' ? 1 : 0;
        ++i;
      }
      if (i < n) break;
      in_.consume(i);
      i = 0;
      if (!in_.refill()) return at_end();
    }
    in_.consume(i);
    std::size_t j = 0;
    for (;;) {
      const std::uint8_t* p = in_.data();
      const std::size_t n = in_.size();
      while (j < n && p[j] > ' ' && (p[j] < 0x7F || (free_text && p[j] > 0x7F))) ++j;
      if (j < n) {
        const std::uint8_t c = p[j];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02X", c);
          fail(std::string("byte ") + hex + " (at offset " + std::to_string(in_.offset() + j) +
               ") is not VCD text");
          return false;
        }
        break;
      }
      if (j > kMaxToken) {
        fail("a token of more than " + std::to_string(kMaxToken) + " bytes");
        return false;
      }
      if (!in_.refill()) {
        if (!in_.error().empty()) {
          fail("read failed: " + in_.error());
          return false;
        }
        break;
      }
    }
    out = std::string_view(reinterpret_cast<const char*>(in_.data()), j);
    in_.consume(j);
    return true;
  }

  bool at_end() {
    if (!in_.error().empty()) fail("read failed: " + in_.error());
    return false;
  }

  // Reads tokens up to `$end`, gathering them when `text` is given.
  bool skip_to_end(std::string_view command, std::string* text = nullptr, bool free_text = false) {
    const unsigned from = line_;
    std::string_view t;
    while (token(t, free_text)) {
      if (t == "$end") return true;
      if (text) {
        if (!text->empty()) text->push_back(' ');
        text->append(t);
      }
    }
    if (error_.message.empty())
      error_ = {in_.name() + " line " + std::to_string(from),
                std::string(command) + " has no $end before the end of the file"};
    return false;
  }

  bool read_timescale() {
    std::string text;
    if (!skip_to_end("$timescale", &text)) return false;
    std::string s;
    for (char c : text)
      if (c != ' ') s.push_back(c);
    unsigned number = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    const std::string_view unit(ptr, static_cast<std::size_t>(s.data() + s.size() - ptr));
    static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
        {"s", 1},
        {"ms", 1'000},
        {"us", 1'000'000},
        {"ns", 1'000'000'000},
        {"ps", 1'000'000'000'000},
        {"fs", 1'000'000'000'000'000}};
    std::uint64_t per_second = 0;
    for (const auto& [name, rate] : kUnits)
      if (unit == name) per_second = rate;
    if (ec != std::errc() || (number != 1 && number != 10 && number != 100) || per_second == 0)
      return fail("$timescale \"" + text + "\" is not 1, 10 or 100 of s, ms, us, ns, ps or fs");
    if (per_second % number != 0)
      return fail("$timescale " + text + " is slower than one unit a second");
    samplerate_ = per_second / number;
    return true;
  }

  bool read_var() {
    const unsigned line = line_;
    std::vector<std::string> parts;
    std::string_view t;
    for (;;) {
      if (!token(t)) {
        if (error_.message.empty())
          error_ = {in_.name() + " line " + std::to_string(line),
                    "$var has no $end before the end of the file"};
        return false;
      }
      if (t == "$end") break;
      parts.emplace_back(t);
    }
    if (parts.size() < 4) return fail("$var needs a type, a size, an identifier and a reference");
    Var var;
    var.line = line;
    var.scope = scope_path();
    const std::string& type = parts[0];
    unsigned width = 0;
    const auto [ptr, ec] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), width);
    if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || width == 0)
      return fail("$var " + parts[3] + ": size \"" + parts[1] + "\" is not a number above 0");
    const bool bits = type != "real" && type != "realtime" && type != "event" &&
                      type != "parameter" && type != "string";
    var.width = bits ? width : 0;
    std::string ref = parts[3];
    for (std::size_t i = 4; i < parts.size(); ++i) ref += parts[i];
    // A range or bit select, "[7:0]" or "[3]", written onto the name or apart.
    if (const auto open = ref.find('['); open != std::string::npos && ref.back() == ']') {
      const std::string range = ref.substr(open + 1, ref.size() - open - 2);
      ref.resize(open);
      int msb = 0;
      int lsb = 0;
      const auto colon = range.find(':');
      const std::string a = range.substr(0, colon);
      const std::string b = colon == std::string::npos ? a : range.substr(colon + 1);
      const auto ra = std::from_chars(a.data(), a.data() + a.size(), msb);
      const auto rb = std::from_chars(b.data(), b.data() + b.size(), lsb);
      if (ra.ec != std::errc() || rb.ec != std::errc() || ra.ptr != a.data() + a.size() ||
          rb.ptr != b.data() + b.size() || msb < 0 || lsb < 0)
        return fail("$var " + ref + ": range [" + range + "] is not [MSB:LSB] or [BIT]");
      if (var.width > 0 && static_cast<unsigned>(std::abs(msb - lsb)) + 1 != var.width)
        return fail("$var " + ref + ": range [" + range + "] does not span its size " + parts[1]);
      var.msb = msb;
      var.lsb = lsb;
    }
    var.name = ref;
    const std::string key = var.scope + "\n" + ref;
    if (const auto [it, fresh] = names_.emplace(key, line); !fresh)
      return fail("$var " + (var.scope.empty() ? ref : var.scope + "." + ref) +
                  " is declared twice (first on line " + std::to_string(it->second) + ")");
    const std::string& id = parts[2];
    if (const auto it = ids_.find(id); it != ids_.end()) {
      // The same identifier under two names is one signal seen from two
      // scopes; it keeps its first name.
      if (vars_[it->second].width != var.width)
        return fail("$var " + ref + ": identifier " + id + " is already a " +
                    std::to_string(vars_[it->second].width) + "-bit var (line " +
                    std::to_string(vars_[it->second].line) + ")");
      return true;
    }
    ids_.emplace(id, static_cast<std::uint32_t>(vars_.size()));
    vars_.push_back(std::move(var));
    return true;
  }

  std::string scope_path() const {
    std::string out;
    for (const auto& s : scopes_) {
      if (!out.empty()) out.push_back('.');
      out += s;
    }
    return out;
  }

  // Channel names by bit for `vars` laid out in order.
  static std::vector<std::string> channel_names(const std::vector<Var>& vars,
                                                const std::vector<std::size_t>& chosen,
                                                std::vector<std::string>* scoped) {
    std::vector<std::string> names;
    for (std::size_t v : chosen) {
      const Var& var = vars[v];
      for (unsigned j = 0; j < var.width; ++j) {
        std::string name = var.name;
        if (var.width > 1 || var.msb >= 0) {
          // Bit j from the value's right end is the range's LSB end.
          const int index = var.msb < 0 ? static_cast<int>(j)
                                        : (var.msb >= var.lsb ? var.lsb + static_cast<int>(j)
                                                              : var.lsb - static_cast<int>(j));
          name.append(1, '[').append(std::to_string(index)).append(1, ']');
        }
        if (scoped) scoped->push_back(var.scope.empty() ? name : var.scope + "." + name);
        names.push_back(std::move(name));
      }
    }
    return names;
  }

  // Chooses the vars a sample carries: all when they fit in 64 bits, else
  // the ones holding the LPC signals. Names the same under two scopes are
  // given their scope.
  bool lay_out() {
    std::vector<std::size_t> all;
    for (std::size_t v = 0; v < vars_.size(); ++v)
      if (vars_[v].width > 0) all.push_back(v);
    std::vector<std::size_t> chosen = all;
    std::vector<std::string> scoped;
    std::vector<std::string> names = channel_names(vars_, chosen, &scoped);
    auto qualify = [](std::vector<std::string>& n, const std::vector<std::string>& s) {
      std::unordered_map<std::string, int> seen;
      for (const auto& x : n) ++seen[x];
      for (std::size_t i = 0; i < n.size(); ++i)
        if (seen[n[i]] > 1) n[i] = s[i];
    };
    qualify(names, scoped);
    std::uint64_t total = names.size();
    if (total > kMaxBits) {
      LpcSignals lpc;
      std::string why;
      if (!find_lpc_signals(names, mapping_, lpc, why))
        return fail("the VCD's vars hold " + std::to_string(total) +
                    " bits, more than a sample's 64, and the LPC signals among them are not "
                    "clear: " +
                    why);
      std::vector<bool> keep(vars_.size(), false);
      std::size_t bit = 0;
      const unsigned wanted[] = {lpc.lclk,   lpc.lframe, lpc.lad[0],
                                 lpc.lad[1], lpc.lad[2], lpc.lad[3]};
      for (std::size_t v : all) {
        for (unsigned j = 0; j < vars_[v].width; ++j, ++bit)
          if (std::ranges::find(wanted, bit) != std::end(wanted)) keep[v] = true;
      }
      chosen.clear();
      total = 0;
      for (std::size_t v : all) {
        if (!keep[v]) continue;
        chosen.push_back(v);
        total += vars_[v].width;
      }
      if (total > kMaxBits)
        return fail("the vars holding the LPC signals are " + std::to_string(total) +
                    " bits wide, more than a sample's 64");
      scoped.clear();
      names = channel_names(vars_, chosen, &scoped);
      qualify(names, scoped);
    }
    unsigned offset = 0;
    for (std::size_t v : chosen) {
      vars_[v].offset = static_cast<int>(offset);
      offset += vars_[v].width;
    }
    channels_ = std::move(names);
    LpcSignals lpc;
    std::string why;
    if (find_lpc_signals(channels_, mapping_, lpc, why)) {
      clock_mask_ = std::uint64_t{1} << lpc.lclk;
      bus_mask_ = std::uint64_t{1} << lpc.lframe;
      for (unsigned b : lpc.lad) bus_mask_ |= std::uint64_t{1} << b;
    }
    return true;
  }

  bool read_header() {
    std::string_view t;
    for (;;) {
      if (!token(t)) {
        if (error_.message.empty()) fail("the declarations end without $enddefinitions");
        return false;
      }
      if (t == "$enddefinitions") {
        if (!skip_to_end("$enddefinitions")) return false;
        break;
      }
      if (t == "$timescale") {
        if (!read_timescale()) return false;
      } else if (t == "$scope") {
        std::string text;
        if (!skip_to_end("$scope", &text)) return false;
        const auto space = text.find(' ');
        scopes_.push_back(space == std::string::npos ? text : text.substr(space + 1));
      } else if (t == "$upscope") {
        if (scopes_.empty()) return fail("$upscope outside any $scope");
        scopes_.pop_back();
        if (!skip_to_end("$upscope")) return false;
      } else if (t == "$var") {
        if (!read_var()) return false;
      } else if (t.starts_with('$')) {
        // Free text, or a tool's own declaration (GTKWave's $attrbegin and
        // the like). The token is copied: reading on moves the buffer.
        const std::string command(t);
        const bool text = command == "$comment" || command == "$date" || command == "$version";
        if (!skip_to_end(command, nullptr, text)) return false;
      } else {
        return fail(std::string("\"").append(t.substr(0, 40)) + "\" before $enddefinitions");
      }
    }
    if (samplerate_ == 0) return fail("no $timescale: the times have no unit");
    if (!lay_out()) return false;
    // Identifiers of one or two characters, what every writer uses for the
    // first 8,000 signals, are looked up in a table.
    for (const auto& [id, index] : ids_)
      if (id.size() <= 2) short_ids_[short_index(id)] = static_cast<std::int32_t>(index);
    StreamInfo info;
    info.samplerate_hz = samplerate_;
    info.unitsize = std::max<unsigned>(1, static_cast<unsigned>((channels_.size() + 7) / 8));
    info.channels = channels_;
    info.source = in_.name();
    if (!sink_.begin(info)) stopped_ = true;
    return true;
  }

  static std::size_t short_index(std::string_view id) {
    const std::size_t a = static_cast<unsigned char>(id[0]) - 33;
    const std::size_t b = id.size() > 1 ? static_cast<unsigned char>(id[1]) - 32 : 0;
    return a + 94 * b;
  }

  const Var* find_var(std::string_view id) {
    std::int32_t v = -1;
    if (id.size() <= 2 && !id.empty()) {
      v = short_ids_[short_index(id)];
    } else if (const auto it = ids_.find(id); it != ids_.end()) {
      v = static_cast<std::int32_t>(it->second);
    }
    return v < 0 ? nullptr : &vars_[static_cast<std::size_t>(v)];
  }

  // Sets bit `bit` of the sample from the value character `c`.
  bool set_bit(unsigned bit, char c, std::string_view id) {
    const std::uint64_t mask = std::uint64_t{1} << bit;
    bool one = false;
    switch (c) {
      case '0':
        break;
      case '1':
        one = true;
        break;
      case 'x':
      case 'X':
      case 'z':
      case 'Z': {
        const bool z = c == 'z' || c == 'Z';
        if (mask & clock_mask_)
          return fail(std::string("LCLK (") + channels_[bit] + ", identifier " + std::string(id) +
                      ") is " + c + " at time " + std::to_string(started_ ? time_ : 0) +
                      ": its edges cannot be known");
        if ((mask & bus_mask_) && !z)
          return fail(channels_[bit] + " (identifier " + std::string(id) + ") is " + c +
                      " at time " + std::to_string(started_ ? time_ : 0) +
                      ": driven to no known value");
        // A floating LPC line reads 1 through the bus's pull-ups.
        one = z && (mask & bus_mask_);
        break;
      }
      default:
        return fail(std::string("value '") + c + "' for identifier " + std::string(id) +
                    " is not 0, 1, x or z");
    }
    value_ = one ? (value_ | mask) : (value_ & ~mask);
    return true;
  }

  bool set_vector(std::string_view digits, std::string_view id) {
    const Var* var = find_var(id);
    if (!var) return fail("identifier " + std::string(id) + " was never declared with $var");
    if (var->width == 0) return true;  // a parameter or real: no bits of a sample
    if (digits.size() > var->width)
      return fail(std::string("value b").append(digits.substr(0, 70)) + " is wider than " +
                  std::string(id) + "'s " + std::to_string(var->width) + " bits");
    if (var->offset < 0 || ignoring_) return true;
    // Left-extended as IEEE 1364 says: with 0 after a leading 1, else with
    // the leading x or z.
    const char fill = digits.empty() ? '0' : (digits[0] == '1' ? '0' : digits[0]);
    for (unsigned j = 0; j < var->width; ++j) {
      const char c = j < digits.size() ? digits[digits.size() - 1 - j] : fill;
      if (!set_bit(static_cast<unsigned>(var->offset) + j, c, id)) return false;
    }
    return true;
  }

  bool timestamp(std::string_view digits) {
    std::uint64_t t = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty())
      return fail(std::string("#").append(digits.substr(0, 40)) + " is not a time");
    if (!started_) {
      // The stretch before the first timestamp takes the values it sets, so
      // a clock first dumped at #N has no edge there.
      started_ = true;
      time_ = t;
      return true;
    }
    if (t < time_)
      return fail("time #" + std::to_string(t) + " goes back from #" + std::to_string(time_));
    if (t > time_) {
      if (!sink_.repeat(value_, emitted_ ? t - time_ : t)) {
        stopped_ = true;
        return true;
      }
      emitted_ = true;
      time_ = t;
    }
    return true;
  }

  bool read_changes() {
    std::string_view t;
    while (!stopped_ && token(t)) {
      const char c = t[0];
      if (c == '#') {
        if (!timestamp(t.substr(1))) return false;
      } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
        const std::string_view id = t.substr(1);
        if (id.empty()) return fail(std::string("value '") + c + "' has no identifier");
        const Var* var = find_var(id);
        if (!var) return fail("identifier " + std::string(id) + " was never declared with $var");
        if (var->width == 0) continue;  // an event: it carries no level
        if (var->width != 1)
          return fail("identifier " + std::string(id) + " is " + std::to_string(var->width) +
                      " bits wide, given a single bit");
        if (var->offset >= 0 && !ignoring_ && !set_bit(static_cast<unsigned>(var->offset), c, id))
          return false;
      } else if (c == 'b' || c == 'B') {
        const std::string digits(t.substr(1));
        std::string_view id;
        if (!token(id)) {
          if (error_.message.empty()) fail("value " + std::string(t) + " has no identifier");
          return false;
        }
        if (!set_vector(digits, id)) return false;
      } else if (c == 'r' || c == 'R') {
        std::string_view id;
        if (!token(id)) {
          if (error_.message.empty()) fail("value " + std::string(t) + " has no identifier");
          return false;
        }
        const Var* var = find_var(id);
        if (!var) return fail("identifier " + std::string(id) + " was never declared with $var");
      } else if (t == "$dumpvars" || t == "$dumpall" || t == "$dumpon" || t == "$dumpoff" ||
                 t == "$end") {
        // $dumpoff's values are all x: the dump pauses, the wires keep their
        // state, so its block is skipped up to its $end.
        ignoring_ = t == "$dumpoff";
      } else if (t == "$comment") {
        if (!skip_to_end("$comment", nullptr, true)) return false;
      } else {
        return fail(std::string("\"").append(t.substr(0, 40)) +
                    "\" is not a value change or a time");
      }
    }
    return error_.message.empty();
  }

  ByteSource& in_;
  std::string_view mapping_;
  SampleSink& sink_;
  RecordingError& error_;
  unsigned line_ = 1;
  std::uint64_t samplerate_ = 0;
  std::vector<std::string> scopes_;
  std::vector<Var> vars_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  std::unordered_map<std::string, unsigned> names_;
  std::vector<std::int32_t> short_ids_ = std::vector<std::int32_t>(94 * 95, -1);
  std::vector<std::string> channels_;
  std::uint64_t clock_mask_ = 0;
  std::uint64_t bus_mask_ = 0;
  std::uint64_t value_ = 0;
  std::uint64_t time_ = 0;
  bool started_ = false;
  bool emitted_ = false;
  bool ignoring_ = false;
  bool stopped_ = false;
};

}  // namespace

bool read_vcd(ByteSource& in, std::string_view mapping, SampleSink& sink, RecordingError& error) {
  error = {};
  VcdReader reader(in, mapping, sink, error);
  return reader.run();
}

}  // namespace tarvik::lpc
