// tarvik-sim's own JSON Lines as a capture (what `boot --format json`
// writes): one JSON object a line. Strict: the whole line is held to JSON's
// grammar; an access needs space, dir, width, address and value.
//
// simdjson's DOM parser reads the lines first, on the best kernel this CPU
// has (picked at run time), where the on-demand API would be compiled into
// this file for the build's generic x86-64 target and run its slowest
// kernel. It reads the buffer's whole lines as one stream of documents, and
// a line is taken from the stream only when its document is the line, no
// more and no less. At the first line that is not, the rest of those lines
// are parsed one at a time; and a line the DOM parser refuses is walked
// again on demand, value by value, which names what is wrong with it.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/Capture.h"
#include "capture/ReaderShared.h"

namespace tarvik::capture {

static_assert(readers::kLinePadding >= simdjson::SIMDJSON_PADDING,
              "the reading buffer keeps the bytes simdjson may read past a line");

namespace {

using sim::Dir;
using sim::Space;

// The DOM parser's first size; it grows as longer lines need.
constexpr std::size_t kDomCapacity = 4096;
// The bytes the stream's first stage reads in one go: the longest line
// (64 KiB) fits four times over.
constexpr std::size_t kStreamBatch = 256 * 1024;
// The deepest nesting a line may have, the line's object counted. A
// capture's lines are flat. The DOM parser keeps its levels on a stack of
// its own; the on-demand walk recurses once a level, and is held to the same
// depth so that a line of 64 KiB of brackets (32,768 levels) is refused
// before it uses up the thread's stack (some 6 KiB a level with ASan).
constexpr std::size_t kMostNesting = 1024;
constexpr std::size_t kDomDepth = kMostNesting;
// The latest time a cycle may have, in nanoseconds: about 213 days, far
// past any recording, and a picosecond count that fits 64 bits.
constexpr std::uint64_t kMostTimeNs = std::uint64_t{1} << 54;

// Equal to a word the compiler knows the length of: a load or two, not a
// call.
template <std::size_t N>
bool is(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// The fields a line may give that an access or the capture object reads.
enum Field : std::uint8_t { kType, kSpace, kDir, kWidth, kAddress, kValue, kView, kTNs, kNeeded };

// Which of two words of different lengths the text is: 0, 1, or -1 for
// neither. Its first and last bytes are compared as whole words, both words
// at once: reads and writes, ports and memory come in no order a branch on
// each could foresee.
template <std::size_t N0, std::size_t N1>
int which_word(std::string_view text, const char (&word0)[N0], const char (&word1)[N1]) {
  constexpr std::size_t kPart = N0 - 1 >= 4 ? 4 : 2;  // bytes compared at each end
  static_assert(N0 < N1 && N0 - 1 >= 2 && N1 - 1 <= 2 * kPart,
                "a shorter word first, each covered by its two ends");
  const auto part = [](const char* p) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, kPart);
    return word;
  };
  if (text.size() < N0 - 1 || text.size() > N1 - 1) return -1;
  const std::uint32_t head = part(text.data());
  const std::uint32_t tail = part(text.data() + text.size() - kPart);
  // Zero for the word the text is, in plain arithmetic: with a branch for
  // each comparison the compiler foresees none of them.
  const std::uint64_t off0 =
      (text.size() ^ (N0 - 1)) | (head ^ part(word0)) | (tail ^ part(word0 + N0 - 1 - kPart));
  const std::uint64_t off1 =
      (text.size() ^ (N1 - 1)) | (head ^ part(word1)) | (tail ^ part(word1 + N1 - 1 - kPart));
  return static_cast<int>(off1 == 0) - static_cast<int>((off0 != 0) & (off1 != 0));
}

// One JSON Lines object's fields that an access needs, as simdjson gives
// them: views into the line or a parser's string buffer, valid until the
// next line.
struct JsonFields {
  // Only `kind` is set for every line (the object is made for each): the
  // text or the integer is written with the kind that reads it.
  struct Value {
    enum class Kind : std::uint8_t { Absent, Text, Integer, Real, Other };
    Kind kind = Kind::Absent;
    std::uint64_t integer;
    double real;
    std::string_view text_view;

    [[nodiscard]] bool present() const { return kind != Kind::Absent; }
    [[nodiscard]] bool is_text() const { return kind == Kind::Text; }
    [[nodiscard]] std::optional<std::string_view> text() const {
      if (kind == Kind::Text) return text_view;
      return std::nullopt;
    }
    void set_text(std::string_view text) {
      kind = Kind::Text;
      text_view = text;
    }
    void set_integer(std::uint64_t value) {
      kind = Kind::Integer;
      integer = value;
    }
    void set_real(double value) {
      kind = Kind::Real;
      real = value;
    }
  };
  Value values[kNeeded];

  Value& operator[](Field field) { return values[field]; }
  const Value& operator[](Field field) const { return values[field]; }

  // The field a key fills, null for the keys not needed; and in `bit` a
  // bit of its own for each key of an access line as tarvik-sim writes it,
  // by which one given twice is seen without comparing any text; 0 for any
  // other key. The keys come in the same order line after line, so these
  // branches are foreseen (a lookup by a hash of the key was slower).
  Value* field(std::string_view key, std::uint32_t& bit) {
    bit = 0;
    switch (key.size()) {
      case 3:
        if (is(key, "dir")) return bit = 1u << kDir, &values[kDir];
        if (is(key, "seq")) bit = 1u << kNeeded;
        if (is(key, "reg")) bit = 1u << (kNeeded + 1);
        return nullptr;
      case 4:
        if (is(key, "type")) return bit = 1u << kType, &values[kType];
        if (is(key, "view")) return bit = 1u << kView, &values[kView];
        if (is(key, "t_ns")) return bit = 1u << kTNs, &values[kTNs];
        return nullptr;
      case 5:
        if (is(key, "space")) return bit = 1u << kSpace, &values[kSpace];
        if (is(key, "width")) return bit = 1u << kWidth, &values[kWidth];
        if (is(key, "value")) return bit = 1u << kValue, &values[kValue];
        return nullptr;
      case 6:
        if (is(key, "device")) bit = 1u << (kNeeded + 2);
        return nullptr;
      case 7:
        if (is(key, "address")) return bit = 1u << kAddress, &values[kAddress];
        if (is(key, "dropped")) bit = 1u << (kNeeded + 3);
        if (is(key, "meaning")) bit = 1u << (kNeeded + 4);
        return nullptr;
      default:
        return nullptr;
    }
  }
};

// "the JSON is cut short", "a string holds a byte that is not UTF-8", ...
std::string json_error_text(simdjson::error_code error) {
  switch (error) {
    case simdjson::UTF8_ERROR:
      return "a byte that is not UTF-8";
    case simdjson::UNCLOSED_STRING:
      return "a string is not closed";
    case simdjson::STRING_ERROR:
      return "a string holds a bad escape or a control character";
    case simdjson::NUMBER_ERROR:
      return "a number is malformed";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "a word that is not true, false or null";
    case simdjson::DEPTH_ERROR:
      return "nested deeper than " + std::to_string(kMostNesting) + " levels";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::EMPTY:
      return "cut short";
    default:
      return simdjson::error_message(error);
  }
}

simdjson::error_code check_value(simdjson::ondemand::value value, std::size_t depth);

// Reads an array or a scalar to its end: a line's top value (a document) or
// a value inside one, `depth` levels in. Objects are the caller's.
template <typename Json>
simdjson::error_code check_non_object(Json& json, simdjson::ondemand::json_type type,
                                      std::size_t depth) {
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      if (auto error = json.get_array().get(array)) return error;
      for (auto element : array) {
        simdjson::ondemand::value inner;
        if (auto error = element.get(inner)) return error;
        if (auto error = check_value(inner, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number:
      return json.get_number().error();
    case simdjson::ondemand::json_type::string:
      // Read to its end, every value: a value left unread is skipped by
      // its brackets alone, and what follows it goes unchecked.
      return json.get_string().error();
    case simdjson::ondemand::json_type::boolean:
      return json.get_bool().error();
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      if (auto error = json.is_null().get(is_null)) return error;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    case simdjson::ondemand::json_type::object:
      break;
  }
  return simdjson::INCORRECT_TYPE;
}

// Walks a value the access does not need, so that the whole line is held
// to JSON's grammar: on-demand parsing would otherwise skip it unread.
simdjson::error_code check_value(simdjson::ondemand::value value, std::size_t depth) {
  if (depth > kMostNesting) return simdjson::DEPTH_ERROR;
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type != simdjson::ondemand::json_type::object) return check_non_object(value, type, depth);
  simdjson::ondemand::object object;
  if (auto error = value.get_object().get(object)) return error;
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return error;
    simdjson::ondemand::value inner;
    if (auto error = field.value().get(inner)) return error;
    if (auto error = check_value(inner, depth + 1)) return error;
  }
  return simdjson::SUCCESS;
}

// A needed field's value: a string, a non-negative integer, or (another
// number, a word, an object) present but of neither kind.
simdjson::error_code take_value(simdjson::ondemand::value value, JsonFields::Value& out) {
  out.kind = JsonFields::Value::Kind::Other;
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type == simdjson::ondemand::json_type::string) {
    std::string_view text;
    if (auto error = value.get_string().get(text)) return error;
    out.set_text(text);
    return simdjson::SUCCESS;
  }
  if (type == simdjson::ondemand::json_type::number) {
    simdjson::ondemand::number number;
    if (auto error = value.get_number().get(number)) return error;
    if (number.is_double()) out.set_real(number.get_double());
    if (number.is_uint64()) out.set_integer(number.get_uint64());
    if (number.is_int64() && number.get_int64() >= 0)
      out.set_integer(static_cast<std::uint64_t>(number.get_int64()));
    return simdjson::SUCCESS;
  }
  return check_value(value, 2);
}

// A hex digit's value; 16 for any other byte.
constexpr auto kHexDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  for (unsigned c = 0; c < 256; ++c) {
    digits[c] = c >= '0' && c <= '9'   ? static_cast<std::uint8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::uint8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::uint8_t>(c - 'A' + 10)
                                       : 16;
  }
  return digits;
}();

// The value of `count` hex digits; false when one is not a hex digit.
inline bool hex_digits(const char* digits, std::size_t count, std::uint64_t& out) {
  std::uint64_t value = 0;
  unsigned bad = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned digit = kHexDigits[static_cast<unsigned char>(digits[i])];
    bad |= digit;
    value = value << 4 | (digit & 15);
  }
  out = value;
  return (bad & 16) == 0;
}

// A number given as an integer or as a string in the tool's number syntax.
// (A flag and an out-parameter: an optional returned here costs a stall on
// the stack for every field.) What tarvik-sim writes, "0x" and up to 16 hex
// digits, is read here as readers::number reads it; any other text is its.
bool json_number(const JsonFields::Value& v, std::uint64_t& out) {
  if (v.kind == JsonFields::Value::Kind::Integer) {
    out = v.integer;
    return true;
  }
  if (v.kind != JsonFields::Value::Kind::Text) return false;
  const std::string_view text = v.text_view;
  if (text.size() > 2 && text.size() <= 18 && text[0] == '0' && (text[1] | 0x20) == 'x') {
    // Eight digits, as tarvik-sim writes a 32-bit address or value: a loop
    // the compiler unrolls.
    if (text.size() == 10) return hex_digits(text.data() + 2, 8, out);
    return hex_digits(text.data() + 2, text.size() - 2, out);
  }
  const auto number = readers::number(text);
  out = number.value_or(0);
  return number.has_value();
}

}  // namespace

namespace {

// A key that comes twice. Each key sets one bit of 64 picked by its length
// and its end letters, and only a key whose bit is set already is compared
// with the ones before it: a line of the usual dozen keys costs a dozen
// steps. A long list is sorted instead.
std::optional<std::string_view> repeated_key(std::vector<std::string_view>& keys) {
  if (keys.size() > 32) {
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (twice != keys.end()) return *twice;
    return std::nullopt;
  }
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    const unsigned pick = key.empty() ? 0
                                      : (static_cast<unsigned>(key.size()) * 7 +
                                         static_cast<unsigned char>(key.front()) * 3 +
                                         static_cast<unsigned char>(key.back())) &
                                            63;
    if ((seen >> pick & 1) != 0) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[j] == key) return key;
      }
    }
    seen |= std::uint64_t{1} << pick;
  }
  return std::nullopt;
}

// The fields of a line's top value, as the DOM parser read it; false when
// it is not an object, which the on-demand walk then names. `keys` is left
// with every key of the line, or empty when none can be given twice: each
// is one of an access line's known keys, each once.
bool object_fields(simdjson::dom::element root, std::vector<std::string_view>& keys,
                   JsonFields& fields) {
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  keys.clear();
  // Filled here and copied out at the end: a store through the reference
  // could be to the document's own pointers, which the compiler would then
  // load again for every key.
  JsonFields f;
  std::uint32_t seen = 0;
  bool all_known_once = true;
  for (const simdjson::dom::key_value_pair field : object) {
    std::uint32_t bit = 0;
    JsonFields::Value* v = f.field(field.key, bit);
    all_known_once = all_known_once && bit != 0 && (seen & bit) == 0;
    seen |= bit;
    if (v == nullptr) continue;
    v->kind = JsonFields::Value::Kind::Other;
    const simdjson::dom::element value = field.value;
    switch (value.type()) {
      case simdjson::dom::element_type::STRING:
        v->set_text(value.get_string().value_unsafe());
        break;
      case simdjson::dom::element_type::UINT64:
        v->set_integer(value.get_uint64().value_unsafe());
        break;
      case simdjson::dom::element_type::INT64: {
        const std::int64_t integer = value.get_int64().value_unsafe();
        if (integer >= 0) v->set_integer(static_cast<std::uint64_t>(integer));
        break;
      }
      case simdjson::dom::element_type::DOUBLE:
        v->set_real(value.get_double().value_unsafe());
        break;
      default:
        break;  // present, but neither a string nor a non-negative integer
    }
  }
  fields = f;
  if (!all_known_once) {
    for (const simdjson::dom::key_value_pair field : object)
      keys.emplace_back(field.key.data(), field.key.size());
  }
  return true;
}

// The line's fields from the DOM parser alone; false when it refuses the
// line.
bool line_fields(simdjson::dom::parser& parser, std::string_view line,
                 std::vector<std::string_view>& keys, JsonFields& f) {
  simdjson::dom::element root;
  // The buffer keeps padding after every line, so the parser reads in place.
  if (parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false)
          .get(root) != simdjson::SUCCESS)
    return false;
  return object_fields(root, keys, f);
}

// The stream over the buffer's whole lines, from `fill`'s bytes up to
// `end`; `live` while its next document is the next line's. `step` moves
// `doc` on before the next line is held to it: the current document's
// strings live in the parser until then.
struct LineStream {
  LineStream() {
    // The reading is the bench's "one core": no thread runs ahead.
    parser.threaded = false;
  }
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  simdjson::dom::document_stream::iterator doc, docs_end;
  const char* end = nullptr;
  std::uint64_t fill = 0;
  bool live = false;
  bool step = false;

  // The line's fields from the stream; false when its document is not the
  // line or not an object, or the stream stopped, and then for the rest of
  // its lines. `buffer_end` is where the buffer's bytes end, `fill` which
  // of its fills they are, and `last_bytes` whether the file has no more.
  bool fields(std::string_view line, const char* buffer_end, std::uint64_t buffer_fill,
              bool last_bytes, std::vector<std::string_view>& keys, JsonFields& f) {
    if (fill != buffer_fill || line.data() >= end) {
      // A new stream, from this line to the last line end in the buffer
      // (to its end once the file has no more): the bytes read_line hands
      // out without reading more.
      const auto* last = static_cast<const char*>(
          memrchr(line.data(), '\n', static_cast<std::size_t>(buffer_end - line.data())));
      end = last_bytes || last == nullptr ? buffer_end : last;
      fill = buffer_fill;
      step = false;
      const auto length = static_cast<std::size_t>(end - line.data());
      // A short capture's stream needs no more room than its bytes.
      const std::size_t batch = std::clamp(length, kDomCapacity, kStreamBatch);
      live = parser.parse_many(reinterpret_cast<const std::uint8_t*>(line.data()), length, batch)
                 .get(stream) == simdjson::SUCCESS;
      if (live) {
        doc = stream.begin();
        docs_end = stream.end();
      }
    }
    if (!live) return false;
    if (step) ++doc;
    step = true;
    simdjson::dom::element root;
    live = doc != docs_end && (*doc).get(root) == simdjson::SUCCESS;
    if (live) {
      const std::string_view source = doc.source();
      live = source.data() == line.data() && source.size() == line.size() &&
             object_fields(root, keys, f);
    }
    return live;
  }
};

// What follows the line's first object or array once its brackets close,
// spaces left out; none while they stay open. Only a line refused comes here.
std::optional<std::string_view> after_top_value(std::string_view line) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      std::string_view rest = line.substr(i + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r'))
        rest.remove_prefix(1);
      return rest;
    }
  }
  return std::nullopt;
}

// The line's fields from a walk of simdjson's on-demand parser over every
// value; what is wrong with the line when it is not one JSON object.
std::optional<std::string> walk_fields(simdjson::ondemand::parser& parser, std::string_view line,
                                       std::size_t capacity, std::vector<std::string_view>& keys,
                                       JsonFields& f) {
  const auto malformed = [line](simdjson::error_code error) {
    // The parser may call a line with more after its object cut short: say
    // what is there instead.
    const auto rest = after_top_value(line);
    if (rest && !rest->empty()) {
      std::string shown(rest->substr(0, 24));
      if (rest->size() > 24) shown += "...";
      return "malformed JSON (something after the object: '" + inputs::printable(shown) + "')";
    }
    return "malformed JSON (" + json_error_text(error) + ")";
  };
  simdjson::ondemand::document doc;
  if (auto error = parser.iterate(line.data(), line.size(), capacity).get(doc))
    return malformed(error);
  simdjson::ondemand::json_type type;
  if (auto error = doc.type().get(type)) return malformed(error);
  if (type != simdjson::ondemand::json_type::object) {
    // Read through, so that a line that is not JSON at all is called malformed.
    if (auto error = check_non_object(doc, type, 1)) return malformed(error);
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return malformed(simdjson::TRAILING_CONTENT);
    return "a line must be one JSON object";
  }
  simdjson::ondemand::object object;
  if (auto error = doc.get_object().get(object)) return malformed(error);
  keys.clear();
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return malformed(error);
    keys.push_back(key);
    simdjson::ondemand::value value;
    if (auto error = field.value().get(value)) return malformed(error);
    std::uint32_t bit = 0;
    JsonFields::Value* v = f.field(key, bit);
    if (auto error = v != nullptr ? take_value(value, *v) : check_value(value, 2))
      return malformed(error);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return malformed(simdjson::TRAILING_CONTENT);
  return std::nullopt;
}

}  // namespace

// The parsers keep their buffers from line to line; the on-demand one is
// made at the first line the DOM parser refuses.
struct CaptureReader::JsonParser {
  JsonParser() {
    if (line_parser.allocate(kDomCapacity, kDomDepth) != simdjson::SUCCESS) dom_usable = false;
  }
  // One line at a time.
  simdjson::dom::parser line_parser;
  bool dom_usable = true;
  LineStream lines;
  std::unique_ptr<simdjson::ondemand::parser> ondemand;
  std::vector<std::string_view> keys;
};

void CaptureReader::JsonParserDeleter::operator()(JsonParser* parser) const { delete parser; }

bool CaptureReader::parse_jsonl(std::string_view line, CaptureAccess& out, bool& is_access) {
  if (!json_) json_.reset(new JsonParser);
  std::vector<std::string_view>& keys = json_->keys;
  // Each way of reading starts from no fields: one that gives up may have
  // filled some.
  JsonFields f;
  bool read = json_->lines.fields(line, buffer_.data() + end_, fills_, eof_, keys, f);
  if (!read && json_->dom_usable) {
    f = {};
    read = line_fields(json_->line_parser, line, keys, f);
  }
  if (!read) {
    // The bytes after the line, up to the buffer's padding, are readable.
    const auto capacity = static_cast<std::size_t>(buffer_.data() + buffer_.size() - line.data());
    if (!json_->ondemand) {
      json_->ondemand = std::make_unique<simdjson::ondemand::parser>();
      // The walk counts its own levels too; this stops the parser's first.
      if (json_->ondemand->allocate(kDomCapacity, kMostNesting) != simdjson::SUCCESS)
        return fail("cannot allocate the JSON parser");
    }
    f = {};
    if (auto why = walk_fields(*json_->ondemand, line, capacity, keys, f)) return fail(*why);
  }
  if (const auto twice = repeated_key(keys))
    return fail("key \"" + inputs::printable(*twice) + "\" is given twice");
  const bool first = !seen_object_;
  seen_object_ = true;
  if (f[kType].present() && !f[kType].text()) return fail("\"type\" must be a string");
  const std::string_view type_name = f[kType].present() ? f[kType].text_view : "access";
  if (is(type_name, "capture")) {
    if (!first) return fail("the capture object may only be the first line");
    if (f[kView].present()) {
      if (!f[kView].text())
        return fail("\"view\" must be a string such as \"io:0x0-0xFFFF;mem:none\"");
      auto view = parse_view(f[kView].text_view);
      if (!view) return fail(view.error.what);
      view_ = std::move(*view.value);
    }
    return true;
  }
  if (is(type_name, "cycle")) {
    // `tarvik-sim lpc`'s other cycles: firmware, DMA and bus-master cycles,
    // and I/O or memory cycles decoded with a problem, which are passed
    // over and counted for a warning.
    if (f[kSpace].is_text() && which_word(f[kSpace].text_view, "io", "mem") >= 0 &&
        stray_lines_++ == 0)
      first_stray_line_ = line_no_;
    return true;
  }
  if (!is(type_name, "access")) {
    // What tarvik-sim writes besides accesses: nothing of the bus.
    static constexpr std::string_view kOthers[] = {"boot", "summary", "expect", "result", "check"};
    if (std::find(std::begin(kOthers), std::end(kOthers), type_name) != std::end(kOthers))
      return true;
    return fail("\"type\" \"" + inputs::printable(type_name) +
                "\" is none of access, cycle, capture, boot, summary, expect, result and check");
  }
  if (!f[kSpace].is_text()) return fail("\"space\" is missing or not a string");
  const std::string_view space = f[kSpace].text_view;
  const int space_word = which_word(space, "io", "mem");
  if (space_word < 0) {
    if (is(space, "cpu") || is(space, "pei")) return true;  // not bus cycles
    return fail("\"space\" must be \"io\" or \"mem\"");
  }
  out.space = space_word == 0 ? Space::Io : Space::Mem;
  const int dir_word = f[kDir].is_text() ? which_word(f[kDir].text_view, "read", "write") : -1;
  if (dir_word < 0) return fail("\"dir\" must be \"read\" or \"write\"");
  out.dir = dir_word == 0 ? Dir::Read : Dir::Write;
  std::uint64_t width = 0, address = 0, value = 0;
  const auto not_a_number = [](std::string_view name, const JsonFields::Value& v) {
    std::string why = v.text() ? readers::too_wide(name, *v.text()) : "";
    if (why.empty()) {
      // Appended piece by piece: GCC 12 at -O3 sees a false overlap
      // (-Wrestrict) in the one concatenation.
      ((why += '"') += name) += "\" is missing or not a number";
    }
    return why;
  };
  if (!json_number(f[kWidth], width)) return fail(not_a_number("width", f[kWidth]));
  if (!json_number(f[kAddress], address)) return fail(not_a_number("address", f[kAddress]));
  if (!json_number(f[kValue], value)) return fail(not_a_number("value", f[kValue]));
  const std::string why = readers::take_access(out, width, address, value);
  if (!why.empty()) return fail(why);
  // The time `tarvik-sim lpc` gives each cycle, in nanoseconds from the
  // recording's start, to the picosecond.
  out.t_ps.reset();
  const JsonFields::Value& t = f[kTNs];
  if (t.kind == JsonFields::Value::Kind::Integer && t.integer <= kMostTimeNs) {
    out.t_ps = t.integer * 1000;
  } else if (t.kind == JsonFields::Value::Kind::Real && t.real >= 0 &&
             t.real <= static_cast<double>(kMostTimeNs)) {
    out.t_ps = static_cast<std::uint64_t>(std::llround(t.real * 1000));
  } else if (t.present()) {
    return fail("\"t_ns\" must be a number of nanoseconds from 0 to " +
                std::to_string(kMostTimeNs));
  }
  is_access = true;
  return true;
}

}  // namespace tarvik::capture
