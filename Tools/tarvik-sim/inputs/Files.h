// The files the tool reads and the one it rewrites, checked the same way
// for every option: a name that is not empty, a regular file (never a
// directory, FIFO or device), and a size cap, so that /dev/zero or a FIFO
// ends in a message instead of an endless read.
#ifndef TARVIK_INPUTS_FILES_H_
#define TARVIK_INPUTS_FILES_H_

#include <cstdint>
#include <string>

#include "inputs/Numbers.h"

namespace tarvik::inputs {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// CMOS and NVRAM files and scenarios are a few kilobytes; an image, a few.
inline constexpr std::uint64_t kTextFileCap = 1 * kMiB;
inline constexpr std::uint64_t kImageFileCap = 16 * kMiB;

// The whole file, or why not ("is a directory", "does not exist").
Parsed<std::string> read_input_file(const std::string& path, std::uint64_t cap);

// The same checks without reading: empty when `path` names a regular file
// within `cap`.
std::string check_input_file(const std::string& path, std::uint64_t cap);

// "1 MiB", "16 MiB".
std::string size_text(std::uint64_t bytes);

// A file rewritten whole and atomically. open() makes sure, before anything
// else runs, that the file can be replaced: it follows a symbolic link to
// the file it names, refuses anything but a regular file, and creates the
// temporary file beside that target. commit() writes, flushes and renames
// the temporary over the target with the target's mode; the link, if any,
// stays as it was. A file with other hard links is split from them by the
// rename. Uncommitted, the temporary file is removed.
class ReplacedFile {
 public:
  ReplacedFile() = default;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  ~ReplacedFile();

  // Empty on success, else "PATH: why not".
  std::string open(const std::string& path);
  std::string commit(const std::string& text);
  [[nodiscard]] bool existed() const { return existed_; }

 private:
  std::string path_;    // as the user named it
  std::string target_;  // after symbolic links
  std::string temp_;
  int fd_ = -1;
  bool existed_ = false;
  unsigned mode_ = 0;
};

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_FILES_H_
