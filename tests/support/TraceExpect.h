// Trace expectations: an ordered table of (direction, width, address, value)
// rows compared with the bus accesses of a trace, width-exact, and a check
// that a range saw no access at all.
#ifndef TARVIK_TESTS_TRACE_EXPECT_H_
#define TARVIK_TESTS_TRACE_EXPECT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Trace.h"

namespace tarvik::test {

struct Expect {
  sim::Space space;
  sim::Dir dir;
  unsigned width;
  std::uint32_t address;
  std::uint32_t value;
  const char* step = "";  // the step that causes it, shown on a mismatch
};

// Shorthands for table rows.
inline Expect io_w(unsigned width, std::uint32_t port, std::uint32_t value, const char* step = "") {
  return {sim::Space::Io, sim::Dir::Write, width, port, value, step};
}
inline Expect io_r(unsigned width, std::uint32_t port, std::uint32_t value, const char* step = "") {
  return {sim::Space::Io, sim::Dir::Read, width, port, value, step};
}
inline Expect mem_w(unsigned width, std::uint32_t address, std::uint32_t value,
                    const char* step = "") {
  return {sim::Space::Mem, sim::Dir::Write, width, address, value, step};
}
inline Expect mem_r(unsigned width, std::uint32_t address, std::uint32_t value,
                    const char* step = "") {
  return {sim::Space::Mem, sim::Dir::Read, width, address, value, step};
}

// The bus accesses (io and mem) of `trace` from entry `from` on.
std::vector<sim::Access> bus_accesses(const sim::Trace& trace, std::size_t from = 0);

// Every bus access in `actual`, in order, equals the next row of `expected`,
// and there are no more or fewer of them.
::testing::AssertionResult accesses_are(const std::vector<sim::Access>& actual,
                                        const std::vector<Expect>& expected);

// No access of `space` touches [first, last].
::testing::AssertionResult no_access_in(const sim::Trace& trace, sim::Space space,
                                        std::uint32_t first, std::uint32_t last);

// The CMOS expectation rows for one byte write / read by the module.
std::vector<Expect> cmos_write_rows(std::uint8_t index, std::uint8_t value, const char* step = "");
std::vector<Expect> cmos_read_rows(std::uint8_t index, std::uint8_t value, const char* step = "");

// A table row's text as a gtest name: letters and digits stay, and each run
// of anything else becomes one '_'.
std::string case_name(const char* text);

inline std::vector<Expect>& operator+=(std::vector<Expect>& a, const std::vector<Expect>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_TRACE_EXPECT_H_
