// A capture's bytes: read plain with stdio, gzip through zlib's inflate,
// xz through liblzma's stream decoder. The compressed forms are known by
// their first bytes on any input, a pipe included.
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

namespace tarvik::capture {
namespace {

// The first bytes of gzip and xz files.
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// What a pipe keeps of its first bytes so that the format can be told from
// its first lines and the capture read again from its start.
constexpr std::size_t kPipeKeptBytes = std::size_t{8} << 20;

// The file's bytes as they are. A regular file starts again by seeking; a
// pipe cannot, so it keeps its first kPipeKeptBytes and serves them again,
// and past that cannot start again.
class RawInput {
 public:
  RawInput(std::FILE* file, bool seekable)
      : file_(file), seekable_(seekable), keeping_(!seekable) {}
  ~RawInput() { std::fclose(file_); }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  // Up to `size` bytes, 0 at the end; false on an error, which `error` names.
  bool read(std::uint8_t* into, std::size_t size, std::size_t& got, std::string& error) {
    got = 0;
    if (served_ < kept_.size()) {
      got = std::min(size, kept_.size() - served_);
      std::memcpy(into, kept_.data() + served_, got);
      served_ += got;
      return true;
    }
    got = std::fread(into, 1, size, file_);
    if (got == 0 && std::ferror(file_)) {
      error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (keeping_) {
      if (kept_.size() + got > kPipeKeptBytes) {
        keeping_ = false;
        lost_ = true;
        kept_.clear();
        kept_.shrink_to_fit();
        served_ = 0;
      } else {
        kept_.insert(kept_.end(), into, into + got);
        served_ = kept_.size();
      }
    }
    return true;
  }

  bool rewind() {
    if (seekable_) {
      kept_.clear();
      served_ = 0;
      std::clearerr(file_);
      return std::fseek(file_, 0, SEEK_SET) == 0;
    }
    if (lost_) return false;
    served_ = 0;
    return true;
  }

 private:
  std::FILE* file_;
  bool seekable_;
  bool keeping_;
  bool lost_ = false;
  std::vector<std::uint8_t> kept_;
  std::size_t served_ = 0;
};

class PlainSource final : public CaptureSource {
 public:
  explicit PlainSource(std::unique_ptr<RawInput> input) : input_(std::move(input)) {}
  bool read(char* into, std::size_t size, std::size_t& got) override {
    return input_->read(reinterpret_cast<std::uint8_t*>(into), size, got, error);
  }
  bool rewind() override { return input_->rewind(); }

 private:
  std::unique_ptr<RawInput> input_;
};

// Fills `buffer` from `input` once its bytes are used up; `ended` at the end.
bool refill(RawInput& input, std::vector<std::uint8_t>& buffer, const std::uint8_t*& next,
            std::size_t& avail, bool& ended, std::string& error) {
  if (avail != 0 || ended) return true;
  std::size_t got = 0;
  if (!input.read(buffer.data(), buffer.size(), got, error)) return false;
  next = buffer.data();
  avail = got;
  ended = got == 0;
  return true;
}

// gzip (RFC 1952): one member or several one after another, as gzip itself
// writes them when files are concatenated. Anything else after a member's
// end is refused, not ignored. The window is fixed at 32 KiB whatever the
// header says.
class GzipSource final : public CaptureSource {
 public:
  explicit GzipSource(std::unique_ptr<RawInput> input) : input_(std::move(input)) { start(); }
  ~GzipSource() override { inflateEnd(&z_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  bool read(char* into, std::size_t size, std::size_t& got) override {
    got = 0;
    if (!error.empty()) return false;
    z_.next_out = reinterpret_cast<Bytef*>(into);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt asked = z_.avail_out;
    while (z_.avail_out == asked && !done_) {
      const std::uint8_t* next = z_.next_in;
      std::size_t avail = z_.avail_in;
      if (!refill(*input_, input_buffer_, next, avail, input_ended_, error)) return false;
      z_.next_in = const_cast<Bytef*>(next);
      z_.avail_in = static_cast<uInt>(avail);
      if (member_ended_) {
        if (z_.avail_in == 0) {
          done_ = input_ended_;
          continue;
        }
        // More bytes after a member: they must be another member, which
        // starts with the magic bytes.
        if (z_.next_in[0] != kGzipMagic[0] || (z_.avail_in > 1 && z_.next_in[1] != kGzipMagic[1])) {
          error = "bytes after the end of the gzip data are not another gzip member";
          return false;
        }
        inflateReset(&z_);
        member_ended_ = false;
        follow_on_ = true;
      }
      if (z_.avail_in == 0 && input_ended_) {
        error = "the gzip file is cut short";
        return false;
      }
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        member_ended_ = true;
      } else if (status == Z_DATA_ERROR && follow_on_ && z_.total_out == 0) {
        error = "bytes after the end of the gzip data are not another gzip member";
        return false;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        error = std::string("cannot decompress the gzip file: ") +
                (z_.msg != nullptr ? z_.msg : "error " + std::to_string(status));
        return false;
      }
    }
    got = asked - z_.avail_out;
    return true;
  }
  bool rewind() override {
    inflateEnd(&z_);
    if (!input_->rewind()) return false;
    start();
    return error.empty();
  }

 private:
  void start() {
    z_ = {};
    member_ended_ = follow_on_ = done_ = input_ended_ = false;
    // 16 + the largest window: a gzip header and trailer around deflate.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) error = "cannot start the gzip decoder";
  }

  std::unique_ptr<RawInput> input_;
  z_stream z_{};
  std::vector<std::uint8_t> input_buffer_ = std::vector<std::uint8_t>(1 << 16);
  bool member_ended_ = false;
  bool follow_on_ = false;  // decoding a member after the first
  bool done_ = false;
  bool input_ended_ = false;
};

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

// xz (the .xz file format 1.1.0): streams one after another, with stream
// padding (zero bytes, four at a time) between and after them. The decoder
// may use at most kXzMemoryLimit, whatever dictionary the header asks for.
class XzSource final : public CaptureSource {
 public:
  explicit XzSource(std::unique_ptr<RawInput> input) : input_(std::move(input)) { start(); }
  ~XzSource() override { lzma_end(&stream_); }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  bool read(char* into, std::size_t size, std::size_t& got) override {
    got = 0;
    if (!error.empty()) return false;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(into);
    stream_.avail_out = size;
    while (stream_.avail_out == size && !done_) {
      const std::uint8_t* next = stream_.next_in;
      std::size_t avail = stream_.avail_in;
      if (!refill(*input_, input_buffer_, next, avail, input_ended_, error)) return false;
      stream_.next_in = next;
      stream_.avail_in = avail;
      if (stream_ended_) {
        if (!after_stream()) return false;
        continue;
      }
      const lzma_ret status = lzma_code(&stream_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      if (status == LZMA_STREAM_END) {
        stream_ended_ = true;
      } else if (status == LZMA_MEMLIMIT_ERROR) {
        error = "the xz file needs " + mebibytes(lzma_memusage(&stream_)) +
                " to decompress, more than the " + mebibytes(kXzMemoryLimit) +
                " allowed; compress it again with a smaller dictionary (xz -9 needs 65 MiB)";
        return false;
      } else if (status == LZMA_BUF_ERROR) {
        error = "the xz file is cut short";
        return false;
      } else if (status != LZMA_OK) {
        error = "cannot decompress the xz file (error " + std::to_string(static_cast<int>(status)) +
                ")";
        return false;
      }
    }
    got = size - stream_.avail_out;
    return true;
  }
  bool rewind() override {
    lzma_end(&stream_);
    if (!input_->rewind()) return false;
    start();
    return error.empty();
  }

 private:
  void start() {
    stream_ = LZMA_STREAM_INIT;
    stream_ended_ = done_ = input_ended_ = false;
    padding_ = 0;
    if (lzma_stream_decoder(&stream_, kXzMemoryLimit, 0) != LZMA_OK)
      error = "cannot start the xz decoder";
  }

  // Between streams: padding, then another stream's magic, or the end.
  bool after_stream() {
    while (stream_.avail_in != 0 && *stream_.next_in == 0) {
      ++stream_.next_in;
      --stream_.avail_in;
      ++padding_;
    }
    if (stream_.avail_in == 0) {
      if (!input_ended_) return true;
      if (padding_ % 4 != 0) {
        error = "the xz file's padding after its last stream is not a multiple of four bytes";
        return false;
      }
      done_ = true;
      return true;
    }
    // The magic may straddle two reads: gather it first.
    if (stream_.avail_in < sizeof kXzMagic && !input_ended_) {
      std::vector<std::uint8_t> head(stream_.next_in, stream_.next_in + stream_.avail_in);
      while (head.size() < sizeof kXzMagic) {
        std::uint8_t byte = 0;
        std::size_t n = 0;
        if (!input_->read(&byte, 1, n, error)) return false;
        if (n == 0) break;
        head.push_back(byte);
      }
      std::copy(head.begin(), head.end(), input_buffer_.begin());
      stream_.next_in = input_buffer_.data();
      stream_.avail_in = head.size();
    }
    if (padding_ % 4 != 0 || stream_.avail_in < sizeof kXzMagic ||
        std::memcmp(stream_.next_in, kXzMagic, sizeof kXzMagic) != 0) {
      error = "bytes after the end of the xz data are not another xz stream";
      return false;
    }
    // A new decoder for the next stream, where the last one left off in
    // both buffers.
    const lzma_stream at = stream_;
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream_, kXzMemoryLimit, 0) != LZMA_OK) {
      error = "cannot start the xz decoder";
      return false;
    }
    stream_.next_in = at.next_in;
    stream_.avail_in = at.avail_in;
    stream_.next_out = at.next_out;
    stream_.avail_out = at.avail_out;
    stream_ended_ = false;
    padding_ = 0;
    return true;
  }

  std::unique_ptr<RawInput> input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_buffer_ = std::vector<std::uint8_t>(1 << 16);
  bool stream_ended_ = false;
  bool done_ = false;
  bool input_ended_ = false;
  std::uint64_t padding_ = 0;
};

}  // namespace

std::unique_ptr<CaptureSource> open_capture_source(const std::string& path,
                                                   std::optional<std::uint64_t>& plain_size,
                                                   std::string& error) {
  plain_size.reset();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::string("cannot read the capture: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  const bool regular =
      ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
  auto input = std::make_unique<RawInput>(file, regular);
  // The first bytes say whether the data is compressed; then start again,
  // which a pipe does from the bytes it kept.
  unsigned char magic[sizeof kXzMagic] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    std::size_t n = 0;
    if (!input->read(magic + got, sizeof magic - got, n, error)) return nullptr;
    if (n == 0) break;
    got += n;
  }
  if (!input->rewind()) {
    error = "cannot read the capture again from its start";
    return nullptr;
  }
  std::unique_ptr<CaptureSource> source;
  if (got >= sizeof kGzipMagic && std::memcmp(magic, kGzipMagic, sizeof kGzipMagic) == 0) {
    source = std::make_unique<GzipSource>(std::move(input));
  } else if (got == sizeof kXzMagic && std::memcmp(magic, kXzMagic, sizeof kXzMagic) == 0) {
    source = std::make_unique<XzSource>(std::move(input));
  } else {
    if (regular) plain_size = static_cast<std::uint64_t>(info.st_size);
    source = std::make_unique<PlainSource>(std::move(input));
  }
  if (!source->error.empty()) {
    error = source->error;
    return nullptr;
  }
  return source;
}

}  // namespace tarvik::capture
