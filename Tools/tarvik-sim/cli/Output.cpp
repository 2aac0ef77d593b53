// The tool's stdout buffer and the standard descriptors' holding.
#include "cli/Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik::cli {

// Collects output and passes it to write(), continuing after short writes and interrupted calls.
// sync() empties the buffer even when writing fails, so overflow() has room for its pending
// character. The first error stays in error_; from then on nothing more is written and each flush
// fails.
StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
  if (sync() != 0) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int StdoutBuffer::sync() {
  const char* at = pbase();
  while (at < pptr() && error_ == 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error_ = n < 0 ? errno : EIO;
    if (n > 0) at += n;
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return error_ == 0 ? 0 : -1;
}

bool hold_standard_descriptors() {
  bool stdout_closed = false;
  // open() returns the lowest free descriptor, so going upwards makes /dev/null land on the closed
  // one itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held != fd && held >= 0) ::close(held);
    stdout_closed = stdout_closed || fd == STDOUT_FILENO;
  }
  return stdout_closed;
}

}  // namespace tarvik::cli
