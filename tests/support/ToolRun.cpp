#include "ToolRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvik::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream(path_ / name, std::ios::binary) << bytes;
  return path_ / name;
}

std::string TempDir::expand(const std::string& arg) const {
  return arg.starts_with("@/") ? (path_ / arg.substr(2)).string() : arg;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Outcome run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const RunOptions& options) {
  TempDir dir("tarvik-run");
  std::string command = "timeout " + std::to_string(options.timeout_seconds) + " ";
  command += options.prefix;
  command += quoted(tool);
  for (const auto& a : args) (command += ' ') += quoted(a);
  command += " >" + quoted((dir.path() / "out").string()) + " 2>" +
             quoted((dir.path() / "err").string()) + " <" + quoted(options.stdin_path);
  const int raw = std::system(command.c_str());
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(dir.path() / "out");
  run.err = slurp(dir.path() / "err");
  return run;
}

}  // namespace tarvik::test
