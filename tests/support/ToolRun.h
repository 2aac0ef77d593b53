// Running a built command-line tool from a test, in scratch directories of
// its own, and reading back what it wrote.
#ifndef TARVIK_TESTS_TOOLRUN_H_
#define TARVIK_TESTS_TOOLRUN_H_

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

// A scratch directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvik-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` in the directory and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  // "@/name" stands for a file in this directory.
  [[nodiscard]] std::string expand(const std::string& arg) const;

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& path);

// `arg` as one word for the shell.
std::string quoted(const std::string& arg);

struct Outcome {
  int status = -1;  // the exit status; -1 when the tool did not exit
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_path = "/dev/null";
  // A read that blocks (a FIFO, a device) fails the test instead of hanging it.
  unsigned timeout_seconds = 120;
  std::string prefix;  // words before the tool, such as a setpriv call
};

Outcome run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const RunOptions& options = {});

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_TOOLRUN_H_
