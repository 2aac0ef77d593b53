/*
 * Turns a recorded log of memory and port accesses into a stream of CaptureAccess records, from
 * JSON lines, QEMU trace text or CSV. CaptureReader::open fixes the format, given or detected, and
 * next() pulls lines through read_line into that format's parser until one yields an access. The
 * parsers share one contract: false means fail() has recorded an error, and true with is_access
 * still unset means the line is skipped. JSON lines try FlatObject first and fall back to the
 * nlohmann SAX parser, both filling the same AccessFields. The reader's CaptureView starts from
 * the format's default and parsing can change it, so it may differ before and after reading.
 */
#include "Capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarvik::cli {
namespace {

using sim::Dir;
using sim::Space;

// Must stay larger than kLongestLine: read_line counts on a longest line plus its newline fitting
// the buffer.
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::size_t kLongestLine = 1 << 16;

// Returns a view into the same bytes, so it lives no longer than the text passed in. Text of
// nothing but blanks comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // '\r' is dropped at the back only, which lets files with CRLF line ends parse like the rest.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 maps 'A' (0x41) onto 'a' (0x61), so letters compare without regard
           // to case and independently of the locale.
           return (x | 0x20) == (y | 0x20);
         });
}

// Any number a field can hold; take_access holds it against the field's range.
constexpr NumberSpec kFieldSpec{"a capture field", 0, UINT64_MAX, true};

// Drops parse_number's own error text; the callers word the failure for their format.
std::optional<std::uint64_t> number(std::string_view text) {
  auto parsed = parse_number(text, kFieldSpec);
  return parsed.value;
}

// Picks the article by how the number is spoken: "an 8-bit access", but "a 16-bit access" or "a
// 64-bit access".
std::string does_not_fit(std::uint64_t value, std::uint64_t width) {
  return "value " + sim::hex(value) + " does not fit " + (width == 8 ? "an " : "a ") +
         std::to_string(width) + "-bit access";
}

// Narrower than what qemu_width accepts: a QEMU trace may hold 64-bit accesses, while JSON and CSV
// may not.
bool valid_width(std::uint64_t width) { return width == 8 || width == 16 || width == 32; }

// Checks what every format needs of an access and, when it holds, takes its
// width, address and value into `out` (whose space is set); else says why.
std::string take_access(CaptureAccess& out, std::uint64_t width, std::uint64_t address,
                        std::uint64_t value) {
  // The width is checked first because width_mask below is given it, cut to unsigned, and relies
  // on it being one of these three.
  if (!valid_width(width)) return "width " + std::to_string(width) + " is not 8, 16 or 32";
  // Reads out.space, so the caller must have set it before the call. Port 0x10000 fails here,
  // though the same number is fine as a memory address.
  if (out.space == Space::Io && address > 0xFFFF)
    return "port " + sim::hex(address) + " is larger than 0xFFFF";
  if (address > 0xFFFFFFFFu) return "address " + sim::hex(address) + " is larger than 0xFFFFFFFF";
  if (value > sim::width_mask(static_cast<unsigned>(width))) return does_not_fit(value, width);
  // The casts lose nothing, since each value has passed its range check above. When a check fails,
  // these three fields keep what they held.
  out.width = static_cast<std::uint8_t>(width);
  out.address = static_cast<std::uint32_t>(address);
  out.value = static_cast<std::uint32_t>(value);
  return "";
}

// The few keys of one JSON object, gathered without building the object.
class AccessFields final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // What was seen for one key. A value of a kind nobody asks for, such as true or 1.5, sets
  // `present` alone, which lets a caller tell a missing key from one of the wrong type.
  struct Value {
    bool present = false;
    bool is_null = false;
    std::optional<std::string> text;
    std::optional<std::uint64_t> integer;
  };
  Value type, space, dir, width, address, value, view;
  // Stays false for a line such as 5 or [1], which is valid JSON but no record.
  bool top_is_object = false;
  std::string error;

  // The field a key of the top object fills; null for the keys not needed.
  Value* field(std::string_view key) {
    // Switching on the length first settles most unneeded keys without comparing text. A new key
    // must go under the case of its own length, or it is never found.
    switch (key.size()) {
      case 3:
        return key == "dir" ? &dir : nullptr;
      case 4:
        return key == "type" ? &type : key == "view" ? &view : nullptr;
      case 5:
        return key == "space"   ? &space
               : key == "width" ? &width
               : key == "value" ? &value
                                : nullptr;
      case 7:
        return key == "address" ? &address : nullptr;
      default:
        return nullptr;
    }
  }

  bool null() override {
    return put([](Value& v) { v.is_null = true; });
  }
  bool boolean(bool) override {
    return put([](Value&) {});
  }
  // A negative number leaves `integer` unset, so json_number later treats the field as not a
  // number.
  bool number_integer(number_integer_t n) override {
    return put([n](Value& v) {
      if (n >= 0) v.integer = static_cast<std::uint64_t>(n);
    });
  }
  bool number_unsigned(number_unsigned_t n) override {
    return put([n](Value& v) { v.integer = n; });
  }
  bool number_float(number_float_t, const string_t&) override {
    return put([](Value&) {});
  }
  // The SAX interface hands over a string that may be moved from, which saves a copy.
  bool string(string_t& s) override {
    return put([&s](Value& v) { v.text = std::move(s); });
  }
  bool binary(binary_t&) override {
    return put([](Value&) {});
  }
  bool start_object(std::size_t) override {
    // Depth 0 means nothing has been opened yet, so this is the line's outermost value.
    if (depth_ == 0) top_is_object = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are passed over so that key_ keeps naming the top object's current
    // key.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Arrays count towards the depth too; otherwise their elements would be stored as the value of
  // the key that holds them.
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse stop and report failure; the text kept in `error` goes into
  // the reader's message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    const auto colon = error.find("column");
    // Cuts the text before the column. The parser is given one line at a time, so its own line
    // number would contradict the capture's.
    if (colon != std::string::npos) error = error.substr(colon);
    return false;
  }

 private:
  template <typename Set>
  bool put(Set set) {
    // Only values directly inside the outermost container count. In {"a":{"type":"x"}} the string
    // arrives at depth 2 and is ignored. Returning true lets the parser go on.
    if (depth_ != 1) return true;
    Value* v = slot();
    if (v != nullptr) {
      v->present = true;
      set(*v);
    }
    return true;
  }
  Value* slot() { return field(key_); }
  // Number of objects and arrays now open.
  int depth_ = 0;
  // Last key seen in the top object; it is empty inside a top-level array, so field() finds
  // nothing there.
  std::string key_;
};

// The lines `boot --format json` writes are flat objects of plain strings,
// integers and literals. This reads exactly those, into the fields the SAX
// events of the same line would fill, at several times the library's speed.
// It takes no line it is unsure of: an escape, a byte outside printable
// ASCII, nesting, a sign, a fraction or exponent, a long integer, or a
// needed key given twice. It returns false for such a line, and for every
// line that is not JSON, and the library reads it and words its errors.
class FlatObject {
 public:
  explicit FlatObject(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  // Walks the line once, left to right. On false, `f` may already hold some fields, so the caller
  // must clear it before parsing the line another way.
  bool read(AccessFields& f) {
    space();
    if (!take('{')) return false;
    f.top_is_object = true;
    space();
    if (take('}')) return ended();
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      AccessFields::Value* v = f.field(key);
      // `present` doubles as the mark that a key has come before, as value() sets it for each
      // needed key.
      if (v != nullptr && v->present) return false;
      if (!value(v)) return false;
      space();
      if (take('}')) return ended();
      if (!take(',')) return false;
      // No '}' is accepted after a comma: the loop wants a string next, so {"a":1,} returns false.
      space();
    }
  }

 private:
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // After the closing brace only blanks may follow, so two objects on one line are refused.
  bool ended() {
    space();
    return at_ == end_;
  }
  // `out` points into the line itself. That works because escapes are refused, which makes the raw
  // bytes equal to the string's value.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = at_;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
      // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
      // the upper test would miss them.
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  // Does not look at what follows the word; for "nullx" the caller then meets 'x' instead of ','
  // or '}' and gives up.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }
  // One value; `v` is null for a key that is not needed.
  bool value(AccessFields::Value* v) {
    if (at_ == end_) return false;
    // Stands in for the target of an unneeded key, so its value is still checked and stepped over
    // in the same way.
    AccessFields::Value ignored;
    AccessFields::Value& out = v != nullptr ? *v : ignored;
    out.present = true;
    const char c = *at_;
    if (c == '"') {
      std::string_view text;
      if (!string(text)) return false;
      // Copied only for needed keys; the text of others is skipped without an allocation.
      if (v != nullptr) out.text = std::string(text);
      return true;
    }
    if (c >= '0' && c <= '9') {
      // 18 digits always fit 64 bits; "0" may not be followed by a digit.
      const char* start = at_;
      // A long run of digits may wrap here, which does no harm: unsigned wrap is defined, and the
      // digit count below rejects the result.
      std::uint64_t n = 0;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
        n = n * 10 + static_cast<unsigned>(*at_++ - '0');
      const auto digits = at_ - start;
      if (digits > 18 || (*start == '0' && digits > 1)) return false;
      // For 1.5 the loop stops at '.', having read 1; without this test the value would be left
      // half read.
      if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
      out.integer = n;
      return true;
    }
    if (literal("null")) {
      out.is_null = true;
      return true;
    }
    // Both words leave text and integer unset, as boolean() does in the SAX path.
    return literal("true") || literal("false");
  }

  const char* at_;
  const char* end_;
};

// A number given as an integer or as a string in the tool's number syntax.
std::optional<std::uint64_t> json_number(const AccessFields::Value& v) {
  // The integer form wins; a string such as "0x70" goes through number(), and anything else counts
  // as no number.
  if (v.integer) return v.integer;
  if (v.text) return number(*v.text);
  return std::nullopt;
}

// The value after " key " in a QEMU trace line.
std::optional<std::string_view> qemu_field(std::string_view line, std::string_view key) {
  // The callers pass the key with its blanks, as in " size ", so it matches a whole word rather
  // than the tail of another.
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  // Without a later blank, find gives npos and substr returns everything up to the end of the
  // line.
  return rest.substr(0, rest.find(' '));
}

constexpr std::string_view kInvalidRead = "Invalid read at addr ";
constexpr std::string_view kInvalidWrite = "Invalid write at addr ";

// The bits of QEMU's access size in bytes; 0 for another size.
unsigned qemu_width(char bytes) {
  switch (bytes) {
    case '1':
      return 8;
    case '2':
      return 16;
    case '4':
      return 32;
    case '8':
      return 64;
    default:
      return 0;
  }
}

std::optional<std::uint64_t> hex_number(std::string_view text) {
  // The prefix is required and needs at least one digit after it, so "0x" and "70" are both
  // refused.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // If the top four bits are in use, another shift would lose them. Sixteen digits of F still
    // fit; a seventeenth fails, while leading zeros may run on.
    if (value >> 60) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace

std::optional<CaptureFormat> parse_capture_format(std::string_view text) {
  if (text == "jsonl") return CaptureFormat::Jsonl;
  if (text == "qemu") return CaptureFormat::Qemu;
  if (text == "csv") return CaptureFormat::Csv;
  return std::nullopt;
}

std::string_view to_string(CaptureFormat format) {
  switch (format) {
    case CaptureFormat::Jsonl:
      return "jsonl";
    case CaptureFormat::Qemu:
      return "qemu";
    case CaptureFormat::Csv:
      return "csv";
  }
  return "?";
}

// ---- the view ---------------------------------------------------------------

bool CaptureView::sees(Space space, std::uint32_t address) const {
  const auto& ranges = space == Space::Io ? io : mem;
  for (const Range& r : ranges) {
    if (address >= r.first && address <= r.last) return true;
  }
  return false;
}

// Follows the syntax of parse_view: commas between ranges, "none" for an empty list, and no dash
// when a range holds one address.
std::string CaptureView::describe() const {
  auto list = [](const std::vector<Range>& ranges, int digits) {
    if (ranges.empty()) return std::string("none");
    std::string out;
    for (const Range& r : ranges) {
      if (!out.empty()) out += ",";
      out += sim::hex(r.first, digits);
      if (r.last != r.first) (out += '-') += sim::hex(r.last, digits);
    }
    return out;
  };
  return "io:" + list(io, 4) + ";mem:" + list(mem, 8);
}

// The first list is io and the second mem, here and in the two views below.
CaptureView CaptureView::everything() { return {{{0, 0xFFFF}}, {{0, 0xFFFFFFFFu}}}; }

CaptureView CaptureView::ports() { return {{{0, 0xFFFF}}, {}}; }

CaptureView CaptureView::lpc_bus() {
  return {{{0xED, 0xED}, {0x25C, 0x25F}}, {{0xFEFF0000u, 0xFEFFFFFFu}}};
}

// Takes a preset name or a list of parts split by ';'. Each part is a space, a colon, and then
// "none" or ranges split by ','.
Parsed<CaptureView> parse_view(std::string_view text) {
  if (text == "all") return {CaptureView::everything(), {}};
  if (text == "io") return {CaptureView::ports(), {}};
  if (text == "lpc") return {CaptureView::lpc_bus(), {}};
  // `text` is eaten by the loop below, so the error message needs its own copy of the whole input.
  const std::string whole(text);
  auto bad = [&](const std::string& why) {
    return Parsed<CaptureView>{std::nullopt,
                               {"view '" + whole + "': " + why +
                                "; write all, io, lpc, or e.g. io:0x72-0x73,0x25C-0x25F;mem:none"}};
  };
  // Both lists start empty, so a space the text does not name is unseen: "io:0x72-0x73" alone
  // means no memory.
  CaptureView view;
  bool seen_io = false, seen_mem = false;
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view part = trim(text.substr(0, semi));
    // When no ';' is left, `text` becomes empty and this turn is the last.
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const auto colon = part.find(':');
    if (colon == std::string_view::npos && part.empty()) return bad("it has an empty part");
    if (colon == std::string_view::npos)
      return bad("'" + std::string(part) + "' is none of all, io, lpc, and has no 'io:' or 'mem:'");
    const std::string_view space = trim(part.substr(0, colon));
    std::string_view ranges = trim(part.substr(colon + 1));
    std::vector<CaptureView::Range>* out = nullptr;
    std::uint64_t max = 0;
    // The seen flags allow each space once; a second "io:" falls through to the error rather than
    // adding to the first.
    if (space == "io" && !seen_io) {
      out = &view.io;
      max = 0xFFFF;
      seen_io = true;
    } else if (space == "mem" && !seen_mem) {
      out = &view.mem;
      max = 0xFFFFFFFFu;
      seen_mem = true;
    } else {
      return bad("'" + std::string(space) + "' is not io or mem, or comes twice");
    }
    if (ranges == "none") continue;
    while (!ranges.empty()) {
      const auto comma = ranges.find(',');
      const std::string_view range = trim(ranges.substr(0, comma));
      ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
      const auto dash = range.find('-');
      const NumberSpec spec{"an address in a view", 0, max, true};
      auto first = parse_number(trim(range.substr(0, dash)), spec);
      // A range without a dash is one address, so its end is its start: 0x70 becomes 0x70-0x70.
      auto last =
          dash == std::string_view::npos ? first : parse_number(trim(range.substr(dash + 1)), spec);
      // Both numbers must have parsed before they are compared. For io, 0x73-0x72 is caught here,
      // while 0x10000 fails parsing and gets the message below.
      if (first && last && *last.value < *first.value)
        return bad("'" + std::string(range) + "' ends before it starts");
      if (!first || !last)
        return bad("'" + std::string(range) + "' is not a range within " + sim::hex(max));
      // The casts are exact because the spec held both numbers to `max`, at most 0xFFFFFFFF.
      out->push_back(
          {static_cast<std::uint32_t>(*first.value), static_cast<std::uint32_t>(*last.value)});
    }
  }
  // Reached without a named space only when the text was empty from the start, as each part that
  // passes the loop sets a flag.
  if (!seen_io && !seen_mem) return bad("it is empty");
  return {std::move(view), {}};
}

// ---- reading ----------------------------------------------------------------

CaptureReader::CaptureReader(std::FILE* file, std::string path, CaptureFormat format,
                             std::size_t buffer_bytes)
    : file_(file), path_(std::move(path)), format_(format), buffer_(buffer_bytes) {
  // The QEMU default claims no memory; parse_qemu_undecoded widens it if the trace shows that
  // memory accesses are logged.
  view_ = format == CaptureFormat::Qemu ? CaptureView::ports() : CaptureView::everything();
}

CaptureReader::~CaptureReader() {
  if (file_ != nullptr) std::fclose(file_);
}

// Returns null with `error` filled in on failure. With no format given it reads ahead to detect
// one and then rewinds, so that route needs a file that can seek.
std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path,
                                                   std::optional<CaptureFormat> format,
                                                   InputError& error, JsonlReading jsonl) {
  error = {};
  error.file = path;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error.message = std::string("cannot read the capture: ") + std::strerror(errno);
    return nullptr;
  }
  // A file smaller than the buffer is read whole into one of its size.
  std::size_t buffer_bytes = kBufferBytes;
  // A pipe or device has no useful size and keeps the full buffer, as does a file whose fstat
  // fails.
  struct stat info {};
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<std::uint64_t>(info.st_size) < kBufferBytes)
    buffer_bytes = static_cast<std::size_t>(info.st_size) + 1;
  // From here the reader owns the file, so each early return below closes it through the
  // destructor.
  std::unique_ptr<CaptureReader> reader(
      new CaptureReader(file, path, format.value_or(CaptureFormat::Jsonl), buffer_bytes));
  reader->jsonl_reading_ = jsonl;
  if (format) return reader;

  // Detect from the first line that is not blank, then start again.
  std::string_view line;
  while (reader->read_line(line)) {
    line = trim(line);
    if (line.empty()) continue;
    // Set before the format is known, so that a failed detection names the first line that is not
    // blank.
    error.line = static_cast<std::uint32_t>(reader->line_no_);
    std::optional<CaptureFormat> found;
    if (line.front() == '{') {
      found = CaptureFormat::Jsonl;
    } else if (iequals(line.substr(0, 6), "space,")) {
      found = CaptureFormat::Csv;
    } else {
      // A QEMU trace may log other events before the first access.
      for (int more = 0; more < 1000; ++more) {
        if (line.find("memory_region_ops_") != std::string_view::npos ||
            line.find(kInvalidRead) != std::string_view::npos ||
            line.find(kInvalidWrite) != std::string_view::npos) {
          found = CaptureFormat::Qemu;
          break;
        }
        // Overwrites `line`, which is harmless because the file is read again from the start once
        // a format is found.
        if (!reader->read_line(line)) break;
      }
    }
    if (!found) {
      error.message =
          "cannot tell the capture's format: the line is not a JSON object, a QEMU "
          "memory_region_ops trace line or a CSV header; give --format-in jsonl|qemu|csv";
      return nullptr;
    }
    if (std::fseek(file, 0, SEEK_SET) != 0) {
      error.line = 0;
      error.message = "cannot read the capture again from its start (give --format-in)";
      return nullptr;
    }
    reader->begin_ = reader->end_ = 0;
    reader->eof_ = false;
    reader->line_no_ = 0;
    reader->format_ = *found;
    reader->view_ =
        *found == CaptureFormat::Qemu ? CaptureView::ports() : CaptureView::everything();
    return reader;
  }
  // A read error or an overlong line also ends the loop above, and must not be reported as an
  // empty capture.
  if (reader->failed_) {
    error = reader->error_;
    return nullptr;
  }
  error.message = "the capture is empty";
  return nullptr;
}

// Always returns false, so a parser can record the error and leave in one statement. failed_ is
// never cleared here, which keeps the reader stopped.
bool CaptureReader::fail(const std::string& message) {
  failed_ = true;
  error_.file = path_;
  error_.line = static_cast<std::uint32_t>(line_no_);
  error_.message = message;
  return false;
}

// Hands out the next line without its newline, as a view into buffer_. The view holds only until
// the next call, which may move or reallocate the buffer.
bool CaptureReader::read_line(std::string_view& line) {
  const auto too_long = [] {
    std::string text = "the line is longer than ";
    return (text += std::to_string(kLongestLine)) += " bytes";
  };
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr || eof_) {
      // A file that ends in a newline has nothing left at this point, so no extra empty line is
      // produced. Leftover bytes without a newline count as a last line.
      if (nl == nullptr && begin_ == end_) return false;
      const auto length = nl != nullptr
                              ? static_cast<std::size_t>(static_cast<const char*>(nl) - start)
                              : end_ - begin_;
      ++line_no_;
      // The same limit wherever the line falls in the buffer.
      if (length > kLongestLine) return fail(too_long());
      line = std::string_view(start, length);
      // Steps over the newline as well, if there was one.
      begin_ += nl != nullptr ? length + 1 : length;
      return true;
    }
    // No newline has turned up in these bytes, so the line is already over the limit. Without this
    // stop, a file with no newlines would be collected without bound.
    if (end_ - begin_ > kLongestLine) {
      ++line_no_;
      return fail(too_long());
    }
    // Moves the unfinished line to the front to make room behind it: with begin_ 900 and end_
    // 1000, 100 bytes move and end_ becomes 100. The two areas may overlap, hence memmove.
    std::memmove(buffer_.data(), start, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // A file that has grown since it was opened outgrows a buffer of its size.
    if (end_ == buffer_.size()) buffer_.resize(kBufferBytes);
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    // Zero bytes mean an error or the end. At the end the loop runs once more, so that the
    // leftover bytes still go out as a line.
    if (got == 0) {
      if (std::ferror(file_)) return fail(std::string("cannot read: ") + std::strerror(errno));
      eof_ = true;
    }
    end_ += got;
  }
}

// Returns false both at the end of the capture and on an error; failed_ tells them apart. `out`
// holds a complete access only when the result is true.
bool CaptureReader::next(CaptureAccess& out) {
  // Keeps a caller that asks again after an error from carrying on with the line after the bad
  // one.
  if (failed_) return false;
  std::string_view line;
  while (read_line(line)) {
    line = trim(line);
    if (line.empty()) continue;
    bool is_access = false;
    bool ok = false;
    switch (format_) {
      case CaptureFormat::Jsonl:
        ok = parse_jsonl(line, out, is_access);
        break;
      case CaptureFormat::Qemu:
        ok = parse_qemu(line, out, is_access);
        break;
      case CaptureFormat::Csv:
        ok = parse_csv(line, out, is_access);
        break;
    }
    if (!ok) return false;
    if (is_access) {
      // The line count runs over blank and skipped lines too, so it matches what an editor shows.
      out.line = line_no_;
      return true;
    }
  }
  return false;
}

bool CaptureReader::parse_jsonl(std::string_view line, CaptureAccess& out, bool& is_access) {
  AccessFields f;
  if (jsonl_reading_ == JsonlReading::Library || !FlatObject(line).read(f)) {
    // FlatObject may have stopped halfway, and its fields must not mix with those of the second
    // parse.
    f = AccessFields();
    const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &f);
    if (!parsed) return fail("malformed JSON (" + (f.error.empty() ? "cut short" : f.error) + ")");
  }
  if (!f.top_is_object) return fail("a line must be one JSON object");
  // Counts objects rather than lines, so blank lines may come before the capture object.
  const bool first = !seen_object_;
  seen_object_ = true;
  // With no "type" the line is taken as an access. A type that is a number, say, becomes "?",
  // which matches no known type, so the line is skipped.
  const std::string type = f.type.text.value_or(f.type.present ? "?" : "access");
  if (type == "capture") {
    if (!first) return fail("the capture object may only be the first line");
    if (f.view.present) {
      if (!f.view.text) return fail("\"view\" must be a string such as \"io:0x0-0xFFFF;mem:none\"");
      auto view = parse_view(*f.view.text);
      if (!view) return fail(view.error.what);
      // Replaces the default view outright rather than adding to it. A capture object without
      // "view" leaves the default in place.
      view_ = std::move(*view.value);
    }
    return true;
  }
  if (type != "access") return true;  // boot, summary and the like
  if (!f.space.text) return fail("\"space\" is missing or not a string");
  const std::string& space = *f.space.text;
  if (space == "cpu" || space == "pei") return true;  // not bus cycles
  if (space != "io" && space != "mem") return fail("\"space\" must be \"io\" or \"mem\"");
  // Must come before take_access, whose port check depends on it.
  out.space = space == "io" ? Space::Io : Space::Mem;
  if (!f.dir.text || (*f.dir.text != "read" && *f.dir.text != "write"))
    return fail("\"dir\" must be \"read\" or \"write\"");
  out.dir = *f.dir.text == "read" ? Dir::Read : Dir::Write;
  const auto width = json_number(f.width);
  const auto address = json_number(f.address);
  const auto value = json_number(f.value);
  if (!width) return fail("\"width\" is missing or not a number");
  if (!address) return fail("\"address\" is missing or not a number");
  if (!value) return fail("\"value\" is missing or not a number");
  const std::string why = take_access(out, *width, *address, *value);
  if (!why.empty()) return fail(why);
  is_access = true;
  return true;
}

// QEMU's -d guest_errors line for an access that nothing decodes:
//   Invalid read at addr 0xE00F8084, size 4, region '(null)', reason: rejected
// Only region '(null)', QEMU's unassigned memory, gives the absolute address;
// a device region that refuses an access logs its offset in that region.
bool CaptureReader::parse_qemu_undecoded(std::string_view line, bool write, CaptureAccess& out,
                                         bool& is_access) {
  // Tested before the other fields, so a line for a named device region is skipped rather than
  // reported as malformed.
  const auto region = line.find(", region '");
  if (region == std::string_view::npos || !line.substr(region).starts_with(", region '(null)'"))
    return true;
  const auto addr = qemu_field(line, " addr ");
  const auto size = qemu_field(line, " size ");
  // Fields end at a blank, so the address arrives as "0xE00F8084," and its comma is cut off here.
  // The size likewise arrives as "4,", hence the length of 2 below.
  const auto a = addr ? hex_number(addr->substr(0, addr->find(','))) : std::nullopt;
  if (!a || !size || size->size() != 2 || (*size)[1] != ',')
    return fail("not a guest_errors line: expected 'Invalid read|write at addr 0x.., size N,'");
  if (*a > 0xFFFFFFFFull) return fail("address " + sim::hex(*a) + " is larger than 0xFFFFFFFF");
  const auto width = qemu_width((*size)[0]);
  if (width == 0) return fail("size " + std::string(size->substr(0, 1)) + " is not 1, 2, 4 or 8");
  out.space = Space::Mem;
  out.dir = write ? Dir::Write : Dir::Read;
  out.address = static_cast<std::uint32_t>(*a);
  out.width = static_cast<std::uint8_t>(width);
  // QEMU answers such a read with 0 and logs no value for a write.
  out.value = 0;
  // Lets the consumer tell the 0 stored for a write from a value that was really logged.
  out.value_known = !write;
  // The first such line shows that the trace records undecoded memory accesses, so the view grows
  // from ports alone to all of memory. Later lines find it filled and leave it alone.
  if (view_.mem.empty()) view_.mem = CaptureView::everything().mem;
  is_access = true;
  return true;
}

bool CaptureReader::parse_qemu(std::string_view line, CaptureAccess& out, bool& is_access) {
  // Set on each line because the caller may pass the same record again, still marked false by an
  // earlier undecoded write.
  out.value_known = true;
  const auto at = line.find("memory_region_ops_");
  if (at == std::string_view::npos) {
    for (const bool write : {false, true}) {
      const std::string_view start = write ? kInvalidWrite : kInvalidRead;
      const auto undecoded = line.find(start);
      // The line is cut to start at the message, so text logged before it cannot match " addr " or
      // " size ".
      if (undecoded != std::string_view::npos)
        return parse_qemu_undecoded(line.substr(undecoded), write, out, is_access);
    }
    return true;  // another trace event
  }
  // 18 is the length of "memory_region_ops_", so `rest` begins with the event's last word, such as
  // "read ".
  std::string_view rest = line.substr(at + 18);
  if (rest.starts_with("read ")) {
    out.dir = Dir::Read;
  } else if (rest.starts_with("write ")) {
    out.dir = Dir::Write;
  } else {
    return true;  // memory_region_ops_* events other than the two accesses
  }
  const auto addr = qemu_field(rest, " addr ");
  const auto value = qemu_field(rest, " value ");
  const auto size = qemu_field(rest, " size ");
  const auto a = addr ? hex_number(*addr) : std::nullopt;
  const auto v = value ? hex_number(*value) : std::nullopt;
  // The size must be a single character, since qemu_width looks at one digit only.
  if (!a || !v || !size || size->size() != 1 || *a > 0xFFFFFFFFull) {
    return fail(
        "not a memory_region_ops trace line: expected 'addr 0x..', 'value 0x..' and 'size N'");
  }
  const unsigned width = qemu_width((*size)[0]);
  if (width == 0) return fail("size " + std::string(*size) + " is not 1, 2, 4 or 8");
  // Port numbers fit 16 bits; anything above is a memory region.
  out.space = *a <= 0xFFFF ? Space::Io : Space::Mem;
  out.address = static_cast<std::uint32_t>(*a);
  out.width = static_cast<std::uint8_t>(width);
  // QEMU logs a write's value cut to its size, but a read's as the device
  // returned it (an unassigned port gives 64 bits of ones); the CPU sees
  // `width` bits of it.
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  if (out.dir == Dir::Write && *v > mask) return fail(does_not_fit(*v, width));
  out.value = static_cast<std::uint32_t>(*v & mask);
  is_access = true;
  return true;
}

// Splits the row into five cells and takes the first row that is not blank as the header, even
// when the format was given explicitly.
bool CaptureReader::parse_csv(std::string_view line, CaptureAccess& out, bool& is_access) {
  std::string_view cells[5];
  std::string_view rest = line;
  for (int i = 0; i < 5; ++i) {
    // A null data pointer marks that the last cell has been taken: "io,read,8,0x70" fails here on
    // its fifth turn. A trailing comma instead leaves an empty but non-null rest, which counts as
    // an empty cell.
    if (rest.data() == nullptr) return fail("expected 5 columns: space,dir,width,address,value");
    const auto comma = rest.find(',');
    cells[i] = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!seen_header_) {
    static constexpr std::string_view kHeader[] = {"space", "dir", "width", "address", "value"};
    for (int i = 0; i < 5; ++i) {
      // Header names match in any case, while the cells of later rows must be lower case.
      if (!iequals(cells[i], kHeader[i]))
        return fail("the first row must be the header space,dir,width,address,value");
    }
    seen_header_ = true;
    return true;
  }
  if (cells[0] == "io") {
    out.space = Space::Io;
  } else if (cells[0] == "mem") {
    out.space = Space::Mem;
  } else {
    return fail("space '" + std::string(cells[0]) + "' is not io or mem");
  }
  if (cells[1] == "read") {
    out.dir = Dir::Read;
  } else if (cells[1] == "write") {
    out.dir = Dir::Write;
  } else {
    return fail("dir '" + std::string(cells[1]) + "' is not read or write");
  }
  const auto width = number(cells[2]);
  const auto address = number(cells[3]);
  const auto value = number(cells[4]);
  if (!width || !address || !value)
    return fail("width, address and value must be numbers (decimal, or hex with 0x)");
  // Both space and dir are set by now, and take_access fills in the rest or gives the reason it
  // cannot.
  const std::string why = take_access(out, *width, *address, *value);
  if (!why.empty()) return fail(why);
  is_access = true;
  return true;
}

}  // namespace tarvik::cli
