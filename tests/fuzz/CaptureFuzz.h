// What the three capture-reader targets check, on the bytes of one capture
// file read the way `tarvik-sim check` reads it: every access the reader
// gives is one the check can hold against the module, and a capture it
// refuses ends with an error that names the file and a line of it.
#ifndef TARVIK_TESTS_FUZZ_CAPTURE_FUZZ_H_
#define TARVIK_TESTS_FUZZ_CAPTURE_FUZZ_H_

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "capture/Capture.h"

namespace tarvik::fuzz {

struct CaptureRead {
  std::vector<capture::CaptureAccess> accesses;
  std::optional<inputs::InputError> error;
  std::string view;
};

inline bool same_access(const capture::CaptureAccess& a, const capture::CaptureAccess& b) {
  return a.line == b.line && a.address == b.address && a.value == b.value && a.space == b.space &&
         a.dir == b.dir && a.width == b.width && a.value_known == b.value_known;
}

// Reads the whole capture, checking each access and the error as it goes.
inline CaptureRead read_capture(const std::string& path,
                                std::optional<capture::CaptureFormat> format,
                                std::optional<capture::CaptureFormat>& detected) {
  CaptureRead out;
  inputs::InputError error;
  auto reader = capture::CaptureReader::open(path, format, error);
  if (!reader) {
    require_input_error(error, path);
    out.error = error;
    return out;
  }
  detected = reader->format();
  capture::CaptureAccess a;
  std::uint64_t last_line = 0;
  while (reader->next(a)) {
    require(a.line > last_line && a.line <= reader->lines(), "accesses come in line order");
    last_line = a.line;
    const bool qemu = reader->format() == capture::CaptureFormat::Qemu;
    require(a.width == 8 || a.width == 16 || a.width == 32 || (qemu && a.width == 64),
            "an access is 8, 16 or 32 bits wide (QEMU: or 64)");
    require(a.space == sim::Space::Mem || a.address <= 0xFFFF, "a port fits 16 bits");
    require(a.width >= 32 || a.value <= sim::width_mask(a.width), "a value fits its width");
    require(a.dir == sim::Dir::Read || a.dir == sim::Dir::Write, "an access reads or writes");
    require(a.value_known || (qemu && a.dir == sim::Dir::Write && a.value == 0),
            "only QEMU's writes to memory nothing decodes come without a value");
    out.accesses.push_back(a);
  }
  if (reader->failed()) {
    require_input_error(reader->error(), path);
    require(reader->error().line >= 1 && reader->error().line <= reader->lines(),
            "a refused capture names one of its lines");
    out.error = reader->error();
  }
  out.view = reader->view().describe();
  return out;
}

inline void require_same(const CaptureRead& a, const CaptureRead& b, const char* what) {
  bool same = a.accesses.size() == b.accesses.size() &&
              a.error.has_value() == b.error.has_value() && a.view == b.view;
  for (std::size_t i = 0; same && i < a.accesses.size(); ++i)
    same = same_access(a.accesses[i], b.accesses[i]);
  if (same && a.error) same = a.error->format() == b.error->format();
  if (!same) property_failed(what);
}

// The reader of `format` on `data`, told the format and left to find it.
inline int fuzz_capture(const std::uint8_t* data, std::size_t size, capture::CaptureFormat format) {
  const std::string& path = scratch_path("capture");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) property_failed("cannot write the scratch file " + path);
  }
  std::optional<capture::CaptureFormat> detected;
  const CaptureRead told = read_capture(path, format, detected);
  require(told.error || detected == format, "a reader told its format keeps it");
  // JSON Lines read strictly: every line of a capture the reader takes is
  // one JSON object to nlohmann's parser as well.
  if (format == capture::CaptureFormat::Jsonl && !told.error) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      require(nlohmann::json::accept(line) && line.find_first_not_of(" \t\r") < line.size() &&
                  line[line.find_first_not_of(" \t\r")] == '{',
              "a line the reader takes is one JSON object");
    }
  }
  // Left to find the format, a capture found to be of this one reads the same.
  detected.reset();
  const CaptureRead found = read_capture(path, std::nullopt, detected);
  if (detected == format)
    require_same(told, found, "a detected format reads otherwise than when it is given");
  return 0;
}

}  // namespace tarvik::fuzz

#endif  // TARVIK_TESTS_FUZZ_CAPTURE_FUZZ_H_
