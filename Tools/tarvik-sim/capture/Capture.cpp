// The capture model and the reading that every format shares: format
// names, the view (what part of the bus a capture sees), and CaptureReader,
// which opens a capture, tells its format from its first line, streams it
// line by line through one buffer and hands each line to its format's reader.
#include "capture/Capture.h"

#include <cstring>

#include "capture/ReaderShared.h"
#include "capture/Sources.h"

namespace tarvik::capture {
namespace {

using readers::trim;
using sim::Space;

// The bytes read at a time: few enough to stay in the core's cache, with
// the parser's own structures, while they are parsed (a 1 MiB buffer read
// JSON Lines 10% slower), and room for the longest line twice over.
constexpr std::size_t kBufferBytes = 1 << 17;
constexpr std::size_t kLongestLine = 1 << 16;
// Spare bytes kept free after the text, because the JSON parser may read past the end of a line.
constexpr std::size_t kPadding = readers::kLinePadding;

// 'text', as a message names the part it refuses.
std::string quoted(std::string_view text) {
  std::string out = "'";
  (out += text) += '\'';
  return out;
}

}  // namespace

std::optional<CaptureFormat> parse_capture_format(std::string_view text) {
  if (text == "jsonl") return CaptureFormat::Jsonl;
  if (text == "qemu") return CaptureFormat::Qemu;
  if (text == "csv") return CaptureFormat::Csv;
  if (text == "sr") return CaptureFormat::Session;
  if (text == "vcd") return CaptureFormat::Vcd;
  if (text == "raw") return CaptureFormat::Raw;
  return std::nullopt;
}

std::string capture_place(CaptureFormat format, std::uint64_t line) {
  return (is_recording(format) ? "cycle " : "line ") + std::to_string(line);
}

std::string_view to_string(CaptureFormat format) {
  switch (format) {
    case CaptureFormat::Jsonl:
      return "jsonl";
    case CaptureFormat::Qemu:
      return "qemu";
    case CaptureFormat::Csv:
      return "csv";
    case CaptureFormat::Session:
      return "sigrok session";
    case CaptureFormat::Vcd:
      return "vcd";
    case CaptureFormat::Raw:
      return "raw samples";
  }
  return "?";
}

// ---- the view ---------------------------------------------------------------

bool CaptureView::sees(Space space, std::uint32_t address) const {
  // Both ends of a range are included, and a space with no ranges sees nothing.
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
      // A range of one address is written as a single number, which parse_view reads back as first
      // and last alike.
      if (r.last != r.first) (out += '-') += sim::hex(r.last, digits);
    }
    return out;
  };
  return "io:" + list(io, 4) + ";mem:" + list(mem, 8);
}

CaptureView CaptureView::everything() { return {{{0, 0xFFFF}}, {{0, 0xFFFFFFFFu}}}; }

CaptureView CaptureView::ports() { return {{{0, 0xFFFF}}, {}}; }

// One delay port, four ports from 0x25C, and a memory window of 64 KiB.
CaptureView CaptureView::lpc_bus() {
  return {{{0xED, 0xED}, {0x25C, 0x25F}}, {{0xFEFF0000u, 0xFEFFFFFFu}}};
}

inputs::Parsed<CaptureView> parse_view(std::string_view text) {
  if (text == "all") return {CaptureView::everything(), {}};
  if (text == "io") return {CaptureView::ports(), {}};
  if (text == "lpc") return {CaptureView::lpc_bus(), {}};
  const std::string whole(text);
  auto bad = [&](const std::string& why) {
    return inputs::Parsed<CaptureView>{
        std::nullopt,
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
      return bad(quoted(part) + " is none of all, io, lpc, and has no 'io:' or 'mem:'");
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
      return bad(quoted(space) + " is not io or mem, or comes twice");
    }
    if (ranges == "none") continue;
    if (ranges.empty())
      return bad(quoted(std::string(space) + ":") + " has nothing after the colon; write " +
                 std::string(space) + ":none for none");
    while (!ranges.empty()) {
      const auto comma = ranges.find(',');
      const std::string_view range = trim(ranges.substr(0, comma));
      ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
      if (range.empty() || (comma != std::string_view::npos && trim(ranges).empty()))
        return bad(quoted(part) + " has an empty range between commas");
      const auto dash = range.find('-');
      const inputs::NumberRule rule{"an address in a view", 0, max, true};
      auto first = inputs::parse_number(trim(range.substr(0, dash)), rule);
      auto last = dash == std::string_view::npos
                      ? first
                      : inputs::parse_number(trim(range.substr(dash + 1)), rule);
      if (first && last && *last.value < *first.value)
        return bad(quoted(range) + " ends before it starts");
      if (!first || !last) return bad(quoted(range) + " is not a range within " + sim::hex(max));
      out->push_back(
          {static_cast<std::uint32_t>(*first.value), static_cast<std::uint32_t>(*last.value)});
    }
  }
  if (!seen_io && !seen_mem) return bad("it is empty");
  return {std::move(view), {}};
}

// ---- reading ----------------------------------------------------------------

CaptureReader::CaptureReader(std::unique_ptr<CaptureSource> source, std::string path,
                             CaptureFormat format, std::size_t buffer_bytes)
    : source_(std::move(source)),
      path_(std::move(path)),
      format_(format),
      buffer_(buffer_bytes + kPadding) {
  // Only a starting point: a JSON Lines capture may declare a view of its own in its first object.
  view_ = format == CaptureFormat::Qemu ? CaptureView::ports() : CaptureView::everything();
}

// Defined here, where CaptureSource is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete one.
CaptureReader::~CaptureReader() = default;

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path,
                                                   std::optional<CaptureFormat> format,
                                                   inputs::InputError& error) {
  error = {};
  error.file = path;
  if (format && is_recording(*format)) {
    error.message = "a logic analyzer's recording is decoded, not read as accesses";
    return nullptr;
  }
  std::optional<std::uint64_t> plain_size;
  std::unique_ptr<CaptureSource> source = open_capture_source(path, plain_size, error.message);
  if (!source) return nullptr;
  return open(std::move(source), plain_size, path, format, error);
}

std::unique_ptr<CaptureReader> CaptureReader::open(std::unique_ptr<CaptureSource> source,
                                                   std::optional<std::uint64_t> plain_size,
                                                   const std::string& path,
                                                   std::optional<CaptureFormat> format,
                                                   inputs::InputError& error) {
  error = {};
  error.file = path;
  // A file smaller than the buffer is read whole into one of its size.
  const std::size_t buffer_bytes = plain_size && *plain_size < kBufferBytes
                                       ? static_cast<std::size_t>(*plain_size) + 1
                                       : kBufferBytes;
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
    } else if (readers::starts_csv_header(line)) {
      found = CaptureFormat::Csv;
    } else {
      // A QEMU trace may log any number of other events before its first access.
      do {
        if (readers::is_qemu_access_line(line)) {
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
    ++reader->fills_;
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

// Uses the current line number, so read_line counts a line before it refuses it. Once failed_ is
// set, next gives no more accesses.
bool CaptureReader::fail(const std::string& message) {
  failed_ = true;
  error_.file = path_;
  error_.line = static_cast<std::uint32_t>(line_no_);
  error_.message = message;
  return false;
}

// Gives the next line without its newline, as a view into the buffer that holds until the next
// call. Whole lines already in the buffer are handed out without reading. Otherwise the unfinished
// tail moves to the front and more bytes are read after it. False means the end of the file or a
// failure, which failed_ tells apart.
bool CaptureReader::read_line(std::string_view& line) {
  const auto too_long = [] {
    std::string text = "the line is longer than ";
    return (text += std::to_string(kLongestLine)) += " bytes";
  };
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr || eof_) {
      // At the end of the file, leftover bytes form a last line without a newline; with none left,
      // the file is done.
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
    // No newline within the limit, so the line is refused before more of it is read. This also
    // keeps the tail small enough to leave room in a full-sized buffer.
    if (end_ - begin_ > kLongestLine) {
      ++line_no_;
      return fail(too_long());
    }
    std::memmove(buffer_.data(), start, end_ - begin_);
    ++fills_;
    end_ -= begin_;
    begin_ = 0;
    // A file that has grown since it was opened outgrows a buffer of its size.
    if (end_ + kPadding == buffer_.size()) buffer_.resize(kBufferBytes + kPadding);
    std::size_t got = 0;
    // The padding is held back from the space offered, so it stays free after the last byte.
    if (!source_->read(buffer_.data() + end_, buffer_.size() - kPadding - end_, got)) {
      ++line_no_;  // the line it was reading
      return fail(source_->error);
    }
    // The end is known only from a read that brings nothing; the loop then goes round once more to
    // hand out a last unfinished line.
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
        if (!line_ended_ && !readers::whole_qemu_line(line)) {
          inputs::InputError cut{path_, static_cast<std::uint32_t>(line_no_), 0, "", ""};
          cut.message =
              "the last line is cut off (QEMU stopped while writing it); the capture "
              "is read up to the line before it";
          warnings_.push_back(std::move(cut));
          stopped_ = true;
          note_stray_lines();
          return false;
        }
        ok = parse_qemu(line, out, is_access);
        break;
      case CaptureFormat::Csv:
        ok = parse_csv(line, out, is_access);
        break;
      case CaptureFormat::Session:
      case CaptureFormat::Vcd:
      case CaptureFormat::Raw:
        return fail("a logic analyzer's recording is decoded, not read line by line");
    }
    if (!ok) return false;
    if (is_access) {
      out.line = line_no_;
      return true;
    }
  }
  note_stray_lines();
  return false;
}

void CaptureReader::note_stray_lines() {
  if (stray_lines_ == 0 || failed_) return;
  inputs::InputError stray{path_, static_cast<std::uint32_t>(first_stray_line_), 0, "", ""};
  if (format_ == CaptureFormat::Jsonl) {
    stray.message =
        (stray_lines_ == 1
             ? std::string("this I/O or memory cycle was")
             : "this I/O or memory cycle and " + std::to_string(stray_lines_ - 1) + " more were") +
        " decoded with a problem and passed over, not compared; check the recording itself to "
        "compare them as read";
  } else {
    stray.message = stray_lines_ == 1
                        ? "this line is neither a QEMU trace event nor a guest_errors message; "
                          "it was skipped"
                        : "this line and " + std::to_string(stray_lines_ - 1) +
                              " more are neither QEMU trace events nor guest_errors messages; "
                              "they were skipped";
  }
  warnings_.push_back(std::move(stray));
  stray_lines_ = 0;
}

}  // namespace tarvik::capture
