#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lpc/Readers.h"

namespace tarvik::lpc {

// The default block, 1 MiB, is large enough that a read costs little
// against the parsing of what it brings, and small enough to stay in cache.
ByteSource::ByteSource(int fd, bool owned, std::string name, std::size_t block)
    : buffer_(block > 0 ? block : 1), fd_(fd), owned_(owned), name_(std::move(name)) {
  data_ = buffer_.data();
}

ByteSource::ByteSource(std::span<const std::uint8_t> bytes, std::string name)
    : data_(bytes.data()), end_(bytes.size()), eof_(true), name_(std::move(name)) {}

ByteSource::ByteSource(ReadFunction read, std::string name, std::size_t block)
    : buffer_(block > 0 ? block : 1), read_(std::move(read)), name_(std::move(name)) {
  data_ = buffer_.data();
}

ByteSource::~ByteSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool ByteSource::refill() {
  if (eof_) return false;
  // Keep what is unconsumed at the front; grow only when it fills the block,
  // which only a token longer than a block does (callers bound those).
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  data_ = buffer_.data();
  if (read_) {
    std::size_t got = 0;
    if (!read_(buffer_.data() + end_, buffer_.size() - end_, got, error_)) {
      if (error_.empty()) error_ = "read failed";
      eof_ = true;
      return false;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += got;
    return true;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    eof_ = true;
    return false;
  }
}

}  // namespace tarvik::lpc
