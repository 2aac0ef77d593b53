// Reading input files with the same checks everywhere, and replacing the
// NVRAM file atomically.
#include "inputs/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarvik::inputs {
namespace {

namespace fs = std::filesystem;

Parsed<std::string> fail(const std::string& why) { return {std::nullopt, {why}}; }

// Reads errno as it is now, so it must be called before anything else can change it.
std::string errno_text() { return std::strerror(errno); }

std::string kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  return "not a regular file";
}

std::string too_large(std::uint64_t cap) {
  return "larger than " + size_text(cap) + ", the most this file may be";
}

// Opens without blocking (a FIFO with no writer would wait forever) and
// checks what was opened, not what the name pointed to a moment before.
int open_regular(const std::string& path, std::uint64_t cap, std::string& why) {
  // On success the caller owns the returned descriptor and must close it; on -1 there is nothing
  // to close and `why` says what went wrong.
  if (path.empty()) {
    why = "an empty file name";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // make_executor compares against this exact text to decide whether to add its build hint.
    why = errno == ENOENT ? "does not exist" : errno_text();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = errno_text();
  } else if (!S_ISREG(st.st_mode)) {
    why = kind_of(st);
  } else if (static_cast<std::uint64_t>(st.st_size) > cap) {
    why = too_large(cap);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so each round continues after the bytes already
    // written; an interrupted call is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file a chain of symbolic links ends at, which need not exist yet.
std::string follow_links(const std::string& path, std::string& why) {
  fs::path at(path);
  // The limit ends a loop of links that point at each other.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // symlink_status looks at the link itself. A name that does not exist is no link either, so it
    // is returned as the target.
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at.string();
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) {
      why = ec.message();
      return {};
    }
    // A relative link counts from the directory it is in: /etc/a pointing to b leads to /etc/b.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  why = "too many levels of symbolic links";
  return {};
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  // Only whole multiples are shown in MiB; any other size is given exactly, in bytes.
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string check_input_file(const std::string& path, std::uint64_t cap) {
  std::string why;
  const int fd = open_regular(path, cap, why);
  if (fd < 0) return why;
  ::close(fd);
  return {};
}

Parsed<std::string> read_input_file(const std::string& path, std::uint64_t cap) {
  std::string why;
  const int fd = open_regular(path, cap, why);
  if (fd < 0) return fail(why);
  // The size was checked, but a file can grow while it is read.
  std::string text;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = errno_text();
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so the text never outgrows the cap by more than one chunk.
    if (text.size() > cap) {
      why = too_large(cap);
      break;
    }
  }
  ::close(fd);
  // Text read before an error is dropped; a caller never gets part of a file.
  if (!why.empty()) return fail(why);
  return {std::move(text), {}};
}

// After a successful commit both members are already cleared and this does nothing. Otherwise it
// removes the temporary file and leaves the target as it was.
ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::string ReplacedFile::open(const std::string& path) {
  path_ = path;
  if (path.empty()) return "an empty file name";
  std::string why;
  // The rename in commit must replace the file behind the links; done on `path` it would replace
  // the link itself.
  target_ = follow_links(path, why);
  if (target_.empty()) return path + ": " + why;

  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return path + ": " + kind_of(st);
    if (::access(target_.c_str(), W_OK) != 0) return path + ": not writable: " + errno_text();
    existed_ = true;
    // Keeps the permission bits of the existing file, which commit puts on its replacement.
    mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return path + ": " + errno_text();
  } else {
    // A new file gets the mode any program's new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0644.
    mode_ = 0666 & ~mask;
  }

  // The temporary file goes next to the target because rename cannot cross file systems.
  fs::path dir = fs::path(target_).parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + fs::path(target_).filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) {
    std::string where = dir.string();
    // Saved because is_directory may change errno before the message is made.
    const int error = errno;
    std::error_code ec;
    if (error == ENOENT && !fs::is_directory(dir, ec))
      return path + ": the directory " + where + " does not exist";
    errno = error;
    return path + ": cannot write in " + where + ": " + errno_text();
  }
  // Set only once the file exists, so the destructor never unlinks a name that was not created
  // here.
  temp_ = name.data();
  return {};
}

std::string ReplacedFile::commit(const std::string& text) {
  std::string why;
  // mkstemp creates the file with mode 0600, so the intended mode is set before the file takes the
  // target's place.
  if (::fchmod(fd_, mode_) != 0 || !write_all(fd_, text)) {
    why = "cannot write " + temp_ + ": " + errno_text();
  } else if (::fsync(fd_) != 0) {
    why = "cannot flush " + temp_ + ": " + errno_text();
  }
  if (::close(fd_) != 0 && why.empty()) why = "cannot close " + temp_ + ": " + errno_text();
  // Cleared even if close failed, so that the destructor does not close the descriptor a second
  // time.
  fd_ = -1;
  if (why.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0)
    why = "cannot replace " + target_ + ": " + errno_text();
  // temp_ is still set here, which leaves the removal of the temporary file to the destructor.
  if (!why.empty()) return why;
  temp_.clear();
  // The rename itself lives in the directory; flush that too.
  fs::path dir = fs::path(target_).parent_path();
  if (dir.empty()) dir = ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tarvik::inputs
