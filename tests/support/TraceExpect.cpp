/*
 * Turns recorded bus traffic into gtest verdicts. A test filters a trace down to its bus accesses,
 * builds the expected rows by joining shorthand and CMOS sequences, and compares the two position
 * by position. The first difference ends the comparison and is printed in both forms, so later
 * mismatches stay hidden until it is resolved. The range check works on the unfiltered trace
 * instead.
 */
#include "TraceExpect.h"

#include <cctype>
#include <cstdio>

namespace tarvik::test {
namespace {

std::string row_text(const Expect& e) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %s%u 0x%08X = 0x%08X", to_string(e.space).data(),
                to_string(e.dir).data(), e.width, e.address, e.value);
  // The step is appended outside the fixed buffer, so a long one is not cut off.
  std::string line(text);
  if (e.step[0] != '\0') line += std::string("  [") + e.step + "]";
  return line;
}

}  // namespace

std::vector<sim::Access> bus_accesses(const sim::Trace& trace, std::size_t from) {
  std::vector<sim::Access> out;
  for (std::size_t i = from; i < trace.size(); ++i) {
    if (sim::is_bus(trace[i])) out.push_back(trace[i]);
  }
  return out;
}

::testing::AssertionResult accesses_are(const std::vector<sim::Access>& actual,
                                        const std::vector<Expect>& expected) {
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const sim::Access& a = actual[i];
    const Expect& e = expected[i];
    // The step takes no part in the match; it only labels the expected row.
    if (a.space != e.space || a.dir != e.dir || a.width != e.width || a.address != e.address ||
        a.value != e.value) {
      return ::testing::AssertionFailure() << "access " << i << " differs\n  expected "
                                           << row_text(e) << "\n  actual   " << sim::describe(a);
    }
  }
  // Reached only when the shared prefix matches, so n indexes the first surplus row of the longer
  // list.
  if (actual.size() != expected.size()) {
    auto failure = ::testing::AssertionFailure();
    failure << actual.size() << " accesses, expected " << expected.size();
    if (actual.size() > n) failure << "\n  first extra: " << sim::describe(actual[n]);
    if (expected.size() > n) failure << "\n  first missing: " << row_text(expected[n]);
    return failure;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult no_access_in(const sim::Trace& trace, sim::Space space,
                                        std::uint32_t first, std::uint32_t last) {
  for (const sim::Access& a : trace) {
    if (a.space != space || !sim::is_bus(a)) continue;
    // Width is in bits: a 32-bit access at 0x100 ends at 0x103, and so touches a range starting at
    // 0x102.
    const std::uint32_t end = a.address + a.width / 8 - 1;
    if (a.address <= last && end >= first) {
      return ::testing::AssertionFailure() << "unexpected access " << sim::describe(a);
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<Expect> cmos_write_rows(std::uint8_t index, std::uint8_t value, const char* step) {
  // Bit 7 is set in the selected index, so 0x78 is expected on the port as 0xF8.
  const auto cell = static_cast<std::uint8_t>(index | 0x80);
  return {io_w(8, 0x72, cell, step), io_w(8, 0xED, 0x00, step), io_w(8, 0x73, value, step),
          io_w(8, 0xED, 0x00, step), io_w(8, 0x72, 0x00, step)};
}

std::vector<Expect> cmos_read_rows(std::uint8_t index, std::uint8_t value, const char* step) {
  const auto cell = static_cast<std::uint8_t>(index | 0x80);
  return {io_w(8, 0x72, cell, step), io_w(8, 0xED, 0x00, step), io_r(8, 0x73, value, step),
          io_w(8, 0xED, 0x00, step), io_w(8, 0x72, 0x00, step)};
}

std::string case_name(const char* text) {
  std::string name;
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) != 0) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      // A separator is added only after a kept character, so "a, b" gives "a_b" and leading
      // punctuation vanishes. Text with no letters or digits gives an empty name.
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

}  // namespace tarvik::test
