#include "capture/Capture.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik::cli {
namespace {

using sim::Dir;
using sim::Space;

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::size_t kLongestLine = 1 << 16;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Any number a field can hold; take_access holds it against the field's range.
constexpr NumberRule kFieldRule{"a capture field", 0, UINT64_MAX, true};

std::optional<std::uint64_t> number(std::string_view text) {
  auto parsed = parse_number(text, kFieldRule);
  return parsed.value;
}

std::string does_not_fit(std::uint64_t value, std::uint64_t width) {
  return "value " + sim::hex(value) + " does not fit " + (width == 8 ? "an " : "a ") +
         std::to_string(width) + "-bit access";
}

bool valid_width(std::uint64_t width) { return width == 8 || width == 16 || width == 32; }

// Checks what every format needs of an access and, when it holds, takes its
// width, address and value into `out` (whose space is set); else says why.
std::string take_access(CaptureAccess& out, std::uint64_t width, std::uint64_t address,
                        std::uint64_t value) {
  if (!valid_width(width)) return "width " + std::to_string(width) + " is not 8, 16 or 32";
  if (out.space == Space::Io && address > 0xFFFF)
    return "port " + sim::hex(address) + " is larger than 0xFFFF";
  if (address > 0xFFFFFFFFu) return "address " + sim::hex(address) + " is larger than 0xFFFFFFFF";
  if (value > sim::width_mask(static_cast<unsigned>(width))) return does_not_fit(value, width);
  out.width = static_cast<std::uint8_t>(width);
  out.address = static_cast<std::uint32_t>(address);
  out.value = static_cast<std::uint32_t>(value);
  return "";
}

// One JSON Lines object's fields that an access needs, as simdjson's
// on-demand parser gives them: views into the line or the parser's string
// buffer, valid until the next line.
struct JsonFields {
  struct Value {
    bool present = false;
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> integer;
  };
  Value type, space, dir, width, address, value, view;

  // The field a key fills; null for the keys not needed. Compared with a
  // length the compiler knows, each test is a load or two, not a call.
  Value* field(std::string_view key) {
    switch (key.size()) {
      case 3:
        return std::memcmp(key.data(), "dir", 3) == 0 ? &dir : nullptr;
      case 4:
        return std::memcmp(key.data(), "type", 4) == 0   ? &type
               : std::memcmp(key.data(), "view", 4) == 0 ? &view
                                                         : nullptr;
      case 5:
        return std::memcmp(key.data(), "space", 5) == 0   ? &space
               : std::memcmp(key.data(), "width", 5) == 0 ? &width
               : std::memcmp(key.data(), "value", 5) == 0 ? &value
                                                          : nullptr;
      case 7:
        return std::memcmp(key.data(), "address", 7) == 0 ? &address : nullptr;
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
      return "nested too deeply";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::EMPTY:
      return "cut short";
    default:
      return simdjson::error_message(error);
  }
}

simdjson::error_code check_value(simdjson::ondemand::value value);

// Reads an array or a scalar to its end: a line's top value (a document) or
// a value inside one. Objects are the caller's.
template <typename Json>
simdjson::error_code check_non_object(Json& json, simdjson::ondemand::json_type type) {
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      if (auto error = json.get_array().get(array)) return error;
      for (auto element : array) {
        simdjson::ondemand::value inner;
        if (auto error = element.get(inner)) return error;
        if (auto error = check_value(inner)) return error;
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
simdjson::error_code check_value(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type != simdjson::ondemand::json_type::object) return check_non_object(value, type);
  simdjson::ondemand::object object;
  if (auto error = value.get_object().get(object)) return error;
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return error;
    simdjson::ondemand::value inner;
    if (auto error = field.value().get(inner)) return error;
    if (auto error = check_value(inner)) return error;
  }
  return simdjson::SUCCESS;
}

// A needed field's value: a string, a non-negative integer, or (another
// number, a word, an object) present but of neither kind.
simdjson::error_code take_value(simdjson::ondemand::value value, JsonFields::Value& out) {
  out.present = true;
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type == simdjson::ondemand::json_type::string) {
    std::string_view text;
    if (auto error = value.get_string().get(text)) return error;
    out.text = text;
    return simdjson::SUCCESS;
  }
  if (type == simdjson::ondemand::json_type::number) {
    simdjson::ondemand::number number;
    if (auto error = value.get_number().get(number)) return error;
    if (number.is_uint64()) out.integer = number.get_uint64();
    if (number.is_int64() && number.get_int64() >= 0)
      out.integer = static_cast<std::uint64_t>(number.get_int64());
    return simdjson::SUCCESS;
  }
  return check_value(value);
}

// A number given as an integer or as a string in the tool's number syntax.
std::optional<std::uint64_t> json_number(const JsonFields::Value& v) {
  if (v.integer) return v.integer;
  if (v.text) return number(*v.text);
  return std::nullopt;
}

// The value after " key " in a QEMU trace line.
std::optional<std::string_view> qemu_field(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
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

CaptureView CaptureView::everything() { return {{{0, 0xFFFF}}, {{0, 0xFFFFFFFFu}}}; }

CaptureView CaptureView::ports() { return {{{0, 0xFFFF}}, {}}; }

CaptureView CaptureView::lpc_bus() {
  return {{{0xED, 0xED}, {0x25C, 0x25F}}, {{0xFEFF0000u, 0xFEFFFFFFu}}};
}

Parsed<CaptureView> parse_view(std::string_view text) {
  if (text == "all") return {CaptureView::everything(), {}};
  if (text == "io") return {CaptureView::ports(), {}};
  if (text == "lpc") return {CaptureView::lpc_bus(), {}};
  const std::string whole(text);
  auto bad = [&](const std::string& why) {
    return Parsed<CaptureView>{std::nullopt,
                               {"view '" + whole + "': " + why +
                                "; write all, io, lpc, or e.g. io:0x72-0x73,0x25C-0x25F;mem:none"}};
  };
  CaptureView view;
  bool seen_io = false, seen_mem = false;
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view part = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const auto colon = part.find(':');
    if (colon == std::string_view::npos && part.empty()) return bad("it has an empty part");
    if (colon == std::string_view::npos)
      return bad("'" + std::string(part) + "' is none of all, io, lpc, and has no 'io:' or 'mem:'");
    const std::string_view space = trim(part.substr(0, colon));
    std::string_view ranges = trim(part.substr(colon + 1));
    std::vector<CaptureView::Range>* out = nullptr;
    std::uint64_t max = 0;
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
      const NumberRule rule{"an address in a view", 0, max, true};
      auto first = parse_number(trim(range.substr(0, dash)), rule);
      auto last =
          dash == std::string_view::npos ? first : parse_number(trim(range.substr(dash + 1)), rule);
      if (first && last && *last.value < *first.value)
        return bad("'" + std::string(range) + "' ends before it starts");
      if (!first || !last)
        return bad("'" + std::string(range) + "' is not a range within " + sim::hex(max));
      out->push_back(
          {static_cast<std::uint32_t>(*first.value), static_cast<std::uint32_t>(*last.value)});
    }
  }
  if (!seen_io && !seen_mem) return bad("it is empty");
  return {std::move(view), {}};
}

// ---- reading ----------------------------------------------------------------

// Where the capture's bytes come from: the file as it is, or decompressed on
// the way (gzip through zlib, xz through liblzma), so a compressed capture
// streams like any other.
class CaptureReader::Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes, 0 at the end; false on an error, which `error` names.
  virtual bool read(char* into, std::size_t size, std::size_t& got) = 0;
  virtual bool rewind() = 0;
  std::string error;
};

namespace {

class PlainSource final : public CaptureReader::Source {
 public:
  explicit PlainSource(std::FILE* file) : file_(file) {}
  ~PlainSource() override { std::fclose(file_); }
  PlainSource(const PlainSource&) = delete;
  PlainSource& operator=(const PlainSource&) = delete;
  bool read(char* into, std::size_t size, std::size_t& got) override {
    got = std::fread(into, 1, size, file_);
    if (got == 0 && std::ferror(file_)) {
      error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool rewind() override {
    std::clearerr(file_);
    return std::fseek(file_, 0, SEEK_SET) == 0;
  }

 private:
  std::FILE* file_;
};

class GzipSource final : public CaptureReader::Source {
 public:
  explicit GzipSource(gzFile file) : file_(file) {}
  ~GzipSource() override { gzclose(file_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  bool read(char* into, std::size_t size, std::size_t& got) override {
    const int n = gzread(file_, into, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
    if (n < 0) {
      int code = 0;
      error = std::string("cannot decompress the gzip file: ") + gzerror(file_, &code);
      return false;
    }
    got = static_cast<std::size_t>(n);
    int code = Z_OK;
    gzerror(file_, &code);
    // zlib gives what it could and then reports the missing end this way.
    if (got == 0 && code == Z_BUF_ERROR) {
      error = "the gzip file is cut short";
      return false;
    }
    return true;
  }
  bool rewind() override { return gzrewind(file_) == 0; }

 private:
  gzFile file_;
};

class XzSource final : public CaptureReader::Source {
 public:
  explicit XzSource(std::FILE* file) : file_(file) { start(); }
  ~XzSource() override {
    lzma_end(&stream_);
    std::fclose(file_);
  }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;
  bool read(char* into, std::size_t size, std::size_t& got) override {
    got = 0;
    if (!error.empty()) return false;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(into);
    stream_.avail_out = size;
    while (stream_.avail_out == size && !done_) {
      if (stream_.avail_in == 0 && !input_ended_) {
        stream_.next_in = input_.data();
        stream_.avail_in = std::fread(input_.data(), 1, input_.size(), file_);
        if (stream_.avail_in == 0) {
          if (std::ferror(file_)) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
          }
          input_ended_ = true;
        }
      }
      const lzma_ret status = lzma_code(&stream_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      if (status == LZMA_STREAM_END) {
        done_ = true;
      } else if (status != LZMA_OK) {
        error = status == LZMA_BUF_ERROR ? "the xz file is cut short"
                                         : "cannot decompress the xz file (error " +
                                               std::to_string(static_cast<int>(status)) + ")";
        return false;
      }
    }
    got = size - stream_.avail_out;
    return true;
  }
  bool rewind() override {
    lzma_end(&stream_);
    if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
    std::clearerr(file_);
    start();
    return error.empty();
  }

 private:
  void start() {
    stream_ = LZMA_STREAM_INIT;
    done_ = input_ended_ = false;
    // Any memory the file asks for; several streams one after another.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
      error = "cannot start the xz decoder";
  }

  std::FILE* file_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(1 << 16);
  bool done_ = false;
  bool input_ended_ = false;
};

// The first bytes of gzip and xz files.
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// What simdjson may read past a line's end; the buffer keeps it spare.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// CSV's header as a first line: its first cell says "space".
bool starts_csv_header(std::string_view line) {
  const auto comma = line.find(',');
  return comma != std::string_view::npos && iequals(trim(line.substr(0, comma)), "space");
}

// A QEMU line written to its end: a memory_region_ops access ends with its
// region's quoted name, a guest_errors line with its reason.
bool whole_qemu_line(std::string_view line) {
  if (line.find("memory_region_ops_") != std::string_view::npos) return line.ends_with('\'');
  if (line.find(kInvalidRead) != std::string_view::npos ||
      line.find(kInvalidWrite) != std::string_view::npos)
    return line.find(", reason: ") != std::string_view::npos &&
           (line.ends_with("rejected") || line.ends_with("unaligned") || line.ends_with(')'));
  return true;
}

}  // namespace

CaptureReader::CaptureReader(std::unique_ptr<Source> source, std::string path, CaptureFormat format,
                             std::size_t buffer_bytes)
    : source_(std::move(source)),
      path_(std::move(path)),
      format_(format),
      buffer_(buffer_bytes + kPadding) {
  view_ = format == CaptureFormat::Qemu ? CaptureView::ports() : CaptureView::everything();
}

CaptureReader::~CaptureReader() = default;

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path,
                                                   std::optional<CaptureFormat> format,
                                                   InputError& error) {
  error = {};
  error.file = path;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error.message = std::string("cannot read the capture: ") + std::strerror(errno);
    return nullptr;
  }
  // A file smaller than the buffer is read whole into one of its size. A
  // compressed one is known by its first bytes.
  std::size_t buffer_bytes = kBufferBytes;
  std::unique_ptr<Source> source;
  struct stat info {};
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    unsigned char magic[sizeof kXzMagic] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    if (std::fseek(file, 0, SEEK_SET) != 0) {
      std::fclose(file);
      error.message = "cannot read the capture again from its start";
      return nullptr;
    }
    if (got >= sizeof kGzipMagic && std::memcmp(magic, kGzipMagic, sizeof kGzipMagic) == 0) {
      gzFile gz = gzdopen(::dup(::fileno(file)), "rb");
      std::fclose(file);
      if (gz == nullptr) {
        error.message = "cannot open the gzip file";
        return nullptr;
      }
      gzbuffer(gz, 1 << 17);
      source = std::make_unique<GzipSource>(gz);
    } else if (got == sizeof kXzMagic && std::memcmp(magic, kXzMagic, sizeof kXzMagic) == 0) {
      source = std::make_unique<XzSource>(file);
    } else if (static_cast<std::uint64_t>(info.st_size) < kBufferBytes) {
      buffer_bytes = static_cast<std::size_t>(info.st_size) + 1;
    }
  }
  if (!source) source = std::make_unique<PlainSource>(file);
  if (!source->error.empty()) {
    error.message = source->error;
    return nullptr;
  }
  std::unique_ptr<CaptureReader> reader(new CaptureReader(
      std::move(source), path, format.value_or(CaptureFormat::Jsonl), buffer_bytes));
  if (format) return reader;

  // Detect from the first line that is not blank, then start again.
  std::string_view line;
  while (reader->read_line(line)) {
    line = trim(line);
    if (line.empty()) continue;
    error.line = static_cast<std::uint32_t>(reader->line_no_);
    std::optional<CaptureFormat> found;
    if (line.front() == '{') {
      found = CaptureFormat::Jsonl;
    } else if (starts_csv_header(line)) {
      found = CaptureFormat::Csv;
    } else {
      // A QEMU trace may log any number of other events before its first access.
      do {
        if (line.find("memory_region_ops_") != std::string_view::npos ||
            line.find(kInvalidRead) != std::string_view::npos ||
            line.find(kInvalidWrite) != std::string_view::npos) {
          found = CaptureFormat::Qemu;
          break;
        }
      } while (reader->read_line(line));
      if (reader->failed_) {
        error = reader->error_;
        return nullptr;
      }
    }
    if (!found) {
      error.message =
          "cannot tell the capture's format: the line is not a JSON object, a QEMU "
          "memory_region_ops or guest_errors trace line or a CSV header; give --format-in "
          "jsonl|qemu|csv";
      return nullptr;
    }
    if (!reader->source_->rewind()) {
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
  if (reader->failed_) {
    error = reader->error_;
    return nullptr;
  }
  error.message = "the capture is empty";
  return nullptr;
}

bool CaptureReader::fail(const std::string& message) {
  failed_ = true;
  error_.file = path_;
  error_.line = static_cast<std::uint32_t>(line_no_);
  error_.message = message;
  return false;
}

bool CaptureReader::read_line(std::string_view& line) {
  const auto too_long = [] {
    std::string text = "the line is longer than ";
    return (text += std::to_string(kLongestLine)) += " bytes";
  };
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr || eof_) {
      if (nl == nullptr && begin_ == end_) return false;
      const auto length = nl != nullptr
                              ? static_cast<std::size_t>(static_cast<const char*>(nl) - start)
                              : end_ - begin_;
      ++line_no_;
      // The same limit wherever the line falls in the buffer.
      if (length > kLongestLine) return fail(too_long());
      line = std::string_view(start, length);
      line_ended_ = nl != nullptr;
      begin_ += nl != nullptr ? length + 1 : length;
      // A byte order mark (editors on Windows write one) is no part of the text.
      if (line_no_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      return true;
    }
    if (end_ - begin_ > kLongestLine) {
      ++line_no_;
      return fail(too_long());
    }
    std::memmove(buffer_.data(), start, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // A file that has grown since it was opened outgrows a buffer of its size.
    if (end_ + kPadding == buffer_.size()) buffer_.resize(kBufferBytes + kPadding);
    std::size_t got = 0;
    if (!source_->read(buffer_.data() + end_, buffer_.size() - kPadding - end_, got)) {
      ++line_no_;  // the line it was reading
      return fail(source_->error);
    }
    if (got == 0) eof_ = true;
    end_ += got;
  }
}

bool CaptureReader::next(CaptureAccess& out) {
  if (failed_ || stopped_) return false;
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
        // QEMU stopped while it wrote its last line: what came before stands.
        if (!line_ended_ && !whole_qemu_line(line)) {
          InputError cut{path_, static_cast<std::uint32_t>(line_no_), 0, "", ""};
          cut.message =
              "the last line is cut off (QEMU stopped while writing it); the capture "
              "is read up to the line before it";
          warnings_.push_back(std::move(cut));
          stopped_ = true;
          return false;
        }
        ok = parse_qemu(line, out, is_access);
        break;
      case CaptureFormat::Csv:
        ok = parse_csv(line, out, is_access);
        break;
    }
    if (!ok) return false;
    if (is_access) {
      out.line = line_no_;
      return true;
    }
  }
  return false;
}

// The parser keeps its buffers from line to line.
struct CaptureReader::JsonParser {
  simdjson::ondemand::parser parser;
  std::vector<std::string_view> keys;
};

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

}  // namespace

bool CaptureReader::parse_jsonl(std::string_view line, CaptureAccess& out, bool& is_access) {
  if (!json_) json_ = std::make_unique<JsonParser>();
  const auto malformed = [this](simdjson::error_code error) {
    return fail("malformed JSON (" + json_error_text(error) + ")");
  };
  // The bytes after the line, up to the buffer's padding, are readable.
  const auto capacity = static_cast<std::size_t>(buffer_.data() + buffer_.size() - line.data());
  simdjson::ondemand::document doc;
  if (auto error = json_->parser.iterate(line.data(), line.size(), capacity).get(doc))
    return malformed(error);
  simdjson::ondemand::json_type type;
  if (auto error = doc.type().get(type)) return malformed(error);
  JsonFields f;
  if (type != simdjson::ondemand::json_type::object) {
    // Read through, so that a line that is not JSON at all is called malformed.
    if (auto error = check_non_object(doc, type)) return malformed(error);
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return malformed(simdjson::TRAILING_CONTENT);
    return fail("a line must be one JSON object");
  }
  simdjson::ondemand::object object;
  if (auto error = doc.get_object().get(object)) return malformed(error);
  std::vector<std::string_view>& keys = json_->keys;
  keys.clear();
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return malformed(error);
    keys.push_back(key);
    simdjson::ondemand::value value;
    if (auto error = field.value().get(value)) return malformed(error);
    JsonFields::Value* v = f.field(key);
    if (auto error = v != nullptr ? take_value(value, *v) : check_value(value))
      return malformed(error);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return malformed(simdjson::TRAILING_CONTENT);
  if (const auto twice = repeated_key(keys))
    return fail("key \"" + printable(*twice) + "\" is given twice");
  const bool first = !seen_object_;
  seen_object_ = true;
  const std::string_view type_name = f.type.text.value_or(f.type.present ? "?" : "access");
  if (type_name == "capture") {
    if (!first) return fail("the capture object may only be the first line");
    if (f.view.present) {
      if (!f.view.text) return fail("\"view\" must be a string such as \"io:0x0-0xFFFF;mem:none\"");
      auto view = parse_view(*f.view.text);
      if (!view) return fail(view.error.what);
      view_ = std::move(*view.value);
    }
    return true;
  }
  if (type_name != "access") return true;  // boot, summary and the like
  if (!f.space.text) return fail("\"space\" is missing or not a string");
  const std::string_view space = *f.space.text;
  if (space == "cpu" || space == "pei") return true;  // not bus cycles
  if (space != "io" && space != "mem") return fail("\"space\" must be \"io\" or \"mem\"");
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
  const auto region = line.find(", region '");
  if (region == std::string_view::npos || !line.substr(region).starts_with(", region '(null)'"))
    return true;
  const auto addr = qemu_field(line, " addr ");
  const auto size = qemu_field(line, " size ");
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
  out.value_known = !write;
  if (view_.mem.empty()) view_.mem = CaptureView::everything().mem;
  is_access = true;
  return true;
}

bool CaptureReader::parse_qemu(std::string_view line, CaptureAccess& out, bool& is_access) {
  out.value_known = true;
  const auto at = line.find("memory_region_ops_");
  if (at == std::string_view::npos) {
    for (const bool write : {false, true}) {
      const std::string_view start = write ? kInvalidWrite : kInvalidRead;
      const auto undecoded = line.find(start);
      if (undecoded != std::string_view::npos)
        return parse_qemu_undecoded(line.substr(undecoded), write, out, is_access);
    }
    return true;  // another trace event
  }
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

bool CaptureReader::parse_csv(std::string_view line, CaptureAccess& out, bool& is_access) {
  std::string_view cells[5];
  std::string_view rest = line;
  for (int i = 0; i < 5; ++i) {
    if (rest.data() == nullptr) return fail("expected 5 columns: space,dir,width,address,value");
    const auto comma = rest.find(',');
    cells[i] = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!seen_header_) {
    static constexpr std::string_view kHeader[] = {"space", "dir", "width", "address", "value"};
    for (int i = 0; i < 5; ++i) {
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
  const std::string why = take_access(out, *width, *address, *value);
  if (!why.empty()) return fail(why);
  is_access = true;
  return true;
}

}  // namespace tarvik::cli
