// The tool's stdout: a buffer that writes straight to descriptor 1 and
// keeps the first error, and the standard descriptors held open, so that
// lost output is reported rather than silently dropped.
#ifndef TARVIK_CLI_OUTPUT_H_
#define TARVIK_CLI_OUTPUT_H_

#include <streambuf>

namespace tarvik::cli {

// stdout as the tool writes it: straight to descriptor 1, keeping the first
// error's errno, so that a full disk or a closed stdout can be named.
class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  char buffer_[64 * 1024];
  int error_ = 0;
};

// A closed descriptor 0-2 is held by /dev/null, so that no file the tool
// opens becomes its stdout; returns whether stdout was closed, which is
// then reported at the end.
bool hold_standard_descriptors();

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_OUTPUT_H_
