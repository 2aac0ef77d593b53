// A capture's bytes: read plain with stdio, gzip through zlib, xz through
// liblzma's stream decoder.
#include "capture/Sources.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvik::cli {
namespace {

// Gives a capture's bytes through one interface, whether they are stored plain, gzipped or in xz.
// open_capture_source looks at the first bytes of a regular file, goes back to its start and picks
// the source that fits; the caller then calls read until it succeeds with `got` at 0, which is the
// end. A read that returns false leaves its reason in `error`. Each source owns its handle, closes
// it when destroyed and cannot be copied, so no handle is closed twice.
class PlainSource final : public CaptureSource {
 public:
  explicit PlainSource(std::FILE* file) : file_(file) {}
  ~PlainSource() override { std::fclose(file_); }
  PlainSource(const PlainSource&) = delete;
  PlainSource& operator=(const PlainSource&) = delete;
  bool read(char* into, std::size_t size, std::size_t& got) override {
    got = std::fread(into, 1, size, file_);
    // Bytes that came in before a failure are still handed over as a success; the failure is
    // reported by a call that gets none.
    if (got == 0 && std::ferror(file_)) {
      error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool rewind() override {
    // fseek clears the end-of-file flag but not the error flag, which would turn the next end of
    // file into a read error.
    std::clearerr(file_);
    return std::fseek(file_, 0, SEEK_SET) == 0;
  }

 private:
  std::FILE* file_;
};

class GzipSource final : public CaptureSource {
 public:
  explicit GzipSource(gzFile file) : file_(file) {}
  ~GzipSource() override { gzclose(file_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  bool read(char* into, std::size_t size, std::size_t& got) override {
    // gzread takes an unsigned size and returns an int, so a request is capped at 1 GiB: a 4 GiB
    // size would otherwise be cast to 0.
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

class XzSource final : public CaptureSource {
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
    // A decoder that failed, or never started, is not run again; its first error stands.
    if (!error.empty()) return false;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(into);
    stream_.avail_out = size;
    // One step may take input and give no output, as in the headers, so this loops until there is
    // at least one byte or the stream ends. With size 4096 and 100 bytes decoded, avail_out is
    // 3996 and `got` becomes 100.
    while (stream_.avail_out == size && !done_) {
      // Input left over from the last call is used up before more is read, since next_in and
      // avail_in live on in stream_.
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
      // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only after LZMA_FINISH, as
      // another stream could still follow.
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
    // Frees the decoder before start() overwrites stream_, which would lose its memory. The reset
    // also drops compressed bytes not yet decoded.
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
  // Compressed bytes, 65536 at a time; stream_.next_in points into this buffer between reads.
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(1 << 16);
  bool done_ = false;
  bool input_ended_ = false;
};

// The first bytes of gzip and xz files.
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

}  // namespace

// Returns null with `error` set on failure. `plain_size` is set only for a regular file read
// plain, so it stays empty for a pipe or a compressed file.
std::unique_ptr<CaptureSource> open_capture_source(const std::string& path,
                                                   std::optional<std::uint64_t>& plain_size,
                                                   std::string& error) {
  plain_size.reset();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::string("cannot read the capture: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<CaptureSource> source;
  struct stat info {};
  // A pipe is read plain: its first bytes cannot be read twice.
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    // Sized for the longer xz mark; a shorter file just gives a smaller `got`, which the
    // comparisons below check first.
    unsigned char magic[sizeof kXzMagic] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    if (std::fseek(file, 0, SEEK_SET) != 0) {
      std::fclose(file);
      error = "cannot read the capture again from its start";
      return nullptr;
    }
    if (got >= sizeof kGzipMagic && std::memcmp(magic, kGzipMagic, sizeof kGzipMagic) == 0) {
      // gzclose closes the descriptor it was given and fclose closes the FILE's own, so zlib gets
      // a duplicate.
      gzFile gz = gzdopen(::dup(::fileno(file)), "rb");
      std::fclose(file);
      if (gz == nullptr) {
        error = "cannot open the gzip file";
        return nullptr;
      }
      // zlib takes a new buffer size only before the first read.
      gzbuffer(gz, 1 << 17);
      source = std::make_unique<GzipSource>(gz);
    } else if (got == sizeof kXzMagic && std::memcmp(magic, kXzMagic, sizeof kXzMagic) == 0) {
      source = std::make_unique<XzSource>(file);
    } else {
      plain_size = static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (!source) source = std::make_unique<PlainSource>(file);
  // The xz decoder starts in its constructor, which can only report failure through `error`.
  if (!source->error.empty()) {
    error = source->error;
    return nullptr;
  }
  return source;
}

}  // namespace tarvik::cli
