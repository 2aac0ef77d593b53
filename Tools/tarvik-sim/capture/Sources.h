// Where a capture's bytes come from: the file as it is, or decompressed on
// the way (gzip through zlib, xz through liblzma), so a compressed capture
// streams like any other. Private to capture/.
#ifndef TARVIK_CAPTURE_SOURCES_H_
#define TARVIK_CAPTURE_SOURCES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvik::capture {

// The most the xz decoder may use: xz -9 needs 65 MiB, and a header that
// asks for more is refused instead of obeyed.
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{256} << 20;

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Up to `size` bytes, 0 at the end; false on an error, which `error` names.
  virtual bool read(char* into, std::size_t size, std::size_t& got) = 0;
  virtual bool rewind() = 0;
  std::string error;
};

// Opens `path`; a gzip or xz file is known by its first bytes, not its name.
// `plain_size` is the file's size when it is a regular file read as it is.
// Null with `error` set when it cannot.
std::unique_ptr<CaptureSource> open_capture_source(const std::string& path,
                                                   std::optional<std::uint64_t>& plain_size,
                                                   std::string& error);

}  // namespace tarvik::capture

#endif  // TARVIK_CAPTURE_SOURCES_H_
