// What every fuzz target shares: how a broken property is reported, and the
// shape of the error a reader must give for input it refuses.
//
// A broken property prints what broke and aborts, which libFuzzer records as
// a finding (with the input that caused it) and the corpus runner as a
// failed run.
#ifndef TARVIK_TESTS_FUZZ_CHECK_H_
#define TARVIK_TESTS_FUZZ_CHECK_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inputs/Diagnostics.h"

namespace tarvik::fuzz {

[[noreturn]] inline void property_failed(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) property_failed(what);
}

// The error the tool prints before it exits with status 2: it names the
// file it came from and says what is wrong.
inline void require_input_error(const inputs::InputError& error, const std::string& file) {
  if (error.message.empty()) property_failed("refused without a message: " + error.format());
  if (error.file != file) property_failed("the error names another file: " + error.format());
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One scratch file per process, named after the target on its first call and
// removed at exit; a target rewrites it for every input, because the reader
// under test streams a file as it does for the tool.
inline const std::string& scratch_path(std::string_view target = {}) {
  static const std::string path = [target] {
    std::string name = "/tmp/tarvik-" + std::string(target) + "-fuzz-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) property_failed("cannot create a scratch file in /tmp");
    ::close(fd);
    std::atexit([] { ::unlink(scratch_path().c_str()); });
    return name;
  }();
  return path;
}

}  // namespace tarvik::fuzz

#endif  // TARVIK_TESTS_FUZZ_CHECK_H_
