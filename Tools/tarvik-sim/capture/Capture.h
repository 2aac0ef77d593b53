// Captures: what a real bus saw during a boot, read one access at a time.
//
// Three formats: tarvik-sim's own JSON Lines, QEMU's memory_region_ops
// trace lines (with the "Invalid read/write at addr" lines that -d
// guest_errors adds for memory nothing decodes), and CSV as bus analyzers
// export it. Each reader streams its file through a fixed buffer, so a
// capture of any length costs the same memory; a line it cannot read ends
// the run with the line's number. JSON Lines go through simdjson; QEMU's
// and the analyzers' line formats have no library, and are read by hand.
// Each format's reader is a file of its own (JsonlReader, QemuReader,
// CsvReader); Sources opens plain, gzip and xz files.
#ifndef TARVIK_CAPTURE_CAPTURE_H_
#define TARVIK_CAPTURE_CAPTURE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Trace.h"
#include "inputs/BootSettings.h"
#include "inputs/Diagnostics.h"

namespace tarvik::capture {

class CaptureSource;

// One bus cycle as the capture recorded it. `width` is 8, 16, 32 or 64 (a
// 64-bit cycle, which the module never makes, keeps its low 32 bits).
struct CaptureAccess {
  std::uint64_t line = 0;  // in the capture file, from 1
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  sim::Space space = sim::Space::Io;
  sim::Dir dir = sim::Dir::Read;
  std::uint8_t width = 0;
  // False for a write QEMU logged without its value (memory nothing decodes).
  bool value_known = true;
  // When the cycle began, in picoseconds from the capture's start, where the
  // capture has time: a logic analyzer's recording, or `t_ns` in JSON Lines.
  std::optional<std::uint64_t> t_ps;
};

// The formats of accesses already decoded (JSON Lines, QEMU's trace, CSV),
// and a logic analyzer's recordings of the LPC bus, which are decoded
// first: a sigrok session file, a VCD, raw samples.
enum class CaptureFormat { Jsonl, Qemu, Csv, Session, Vcd, Raw };

// Whether the format is an analyzer's recording, whose accesses are
// numbered by LPC cycle rather than by line.
inline bool is_recording(CaptureFormat format) {
  return format == CaptureFormat::Session || format == CaptureFormat::Vcd ||
         format == CaptureFormat::Raw;
}
// "line 45", or "cycle 45" in a recording.
std::string capture_place(CaptureFormat format, std::uint64_t line);

std::optional<CaptureFormat> parse_capture_format(std::string_view text);
std::string_view to_string(CaptureFormat format);

// The part of the bus a capture sees: address ranges per space.
struct CaptureView {
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<Range> io;
  std::vector<Range> mem;

  [[nodiscard]] bool sees(sim::Space space, std::uint32_t address) const;
  // "io 0x0000-0xFFFF; mem none", in the syntax parse_view reads back.
  [[nodiscard]] std::string describe() const;

  static CaptureView everything();
  static CaptureView ports();
  // What an analyzer on the LPC bus sees: the EC and board-controller
  // ports, the delay port and the generic memory window.
  static CaptureView lpc_bus();
};

// "all", "io", "lpc", or ranges per space: "io:0x72-0x73,0x25C-0x25F;mem:none".
inputs::Parsed<CaptureView> parse_view(std::string_view text);

class CaptureReader {
 public:
  // Opens `path` and picks the format (`format`, or detected from the
  // first line that says something). A gzip or xz file is read as the text
  // it holds. Null with `error` set when it cannot.
  static std::unique_ptr<CaptureReader> open(const std::string& path,
                                             std::optional<CaptureFormat> format,
                                             inputs::InputError& error);
  // The same on a source opened already (`plain_size` as
  // open_capture_source gave it), read from its start.
  static std::unique_ptr<CaptureReader> open(std::unique_ptr<CaptureSource> source,
                                             std::optional<std::uint64_t> plain_size,
                                             const std::string& path,
                                             std::optional<CaptureFormat> format,
                                             inputs::InputError& error);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next access; false at the end of the file or on an error (then
  // failed() is true and error() names the line).
  bool next(CaptureAccess& out);
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const inputs::InputError& error() const { return error_; }
  [[nodiscard]] CaptureFormat format() const { return format_; }
  // The format's view, or the one a JSON Lines capture declares. A QEMU
  // trace sees port I/O, and memory too once it shows a guest_errors line:
  // final only at the end of the file.
  [[nodiscard]] const CaptureView& view() const { return view_; }
  [[nodiscard]] std::uint64_t lines() const { return line_no_; }
  // What the reader let pass but the user should know: a QEMU trace's last
  // line cut off, lines in it that are not QEMU's.
  [[nodiscard]] const std::vector<inputs::InputError>& warnings() const { return warnings_; }

 private:
  // simdjson's parser and its buffers, kept from line to line; only the
  // JSON Lines reader knows it.
  struct JsonParser;
  struct JsonParserDeleter {
    void operator()(JsonParser* parser) const;
  };
  CaptureReader(std::unique_ptr<CaptureSource> source, std::string path, CaptureFormat format,
                std::size_t buffer_bytes);
  bool read_line(std::string_view& line);
  bool fail(const std::string& message);
  // Adds the warning for the QEMU lines skipped as not QEMU's, once.
  void note_stray_lines();
  bool parse_jsonl(std::string_view line, CaptureAccess& out, bool& is_access);
  bool parse_qemu(std::string_view line, CaptureAccess& out, bool& is_access);
  bool parse_qemu_undecoded(std::string_view line, bool write, CaptureAccess& out, bool& is_access);
  bool parse_csv(std::string_view line, CaptureAccess& out, bool& is_access);

  std::unique_ptr<CaptureSource> source_;
  std::unique_ptr<JsonParser, JsonParserDeleter> json_;
  std::string path_;
  CaptureFormat format_;
  CaptureView view_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Counts the times the buffer's bytes moved or were read anew: a view into
  // it is stale once this has changed.
  std::uint64_t fills_ = 0;
  bool eof_ = false;
  bool line_ended_ = true;  // the last line read had its newline
  bool stopped_ = false;    // at a cut-off last line
  std::uint64_t line_no_ = 0;
  bool seen_object_ = false;  // JSON Lines: the header may only come first
  bool seen_header_ = false;  // CSV
  // Lines passed over, and the first of them: in a QEMU trace those that are
  // neither trace events nor guest_errors messages, in JSON Lines the I/O or
  // memory cycles `tarvik-sim lpc` decoded with a problem.
  std::uint64_t stray_lines_ = 0;
  std::uint64_t first_stray_line_ = 0;
  bool failed_ = false;
  inputs::InputError error_;
  std::vector<inputs::InputError> warnings_;
};

}  // namespace tarvik::capture

#endif  // TARVIK_CAPTURE_CAPTURE_H_
