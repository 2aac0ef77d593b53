// Comparing boots of the IA32 image with boots of the host build: traces
// access for access, and the board's state afterwards.
#ifndef TARVIK_TESTS_IMAGE_COMPARE_H_
#define TARVIK_TESTS_IMAGE_COMPARE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "Executor.h"

namespace tarvik::test {

// The shipped images and the linker map beside them.
std::string image_path();     // TarvikPeim.efi
std::string te_image_path();  // TarvikPeim.te
std::string image_map_path();

// RVA of a public symbol in the image's map, e.g. "_mAcpiBase".
std::optional<std::uint32_t> image_symbol_rva(const std::string& symbol);

// The three caches the module may write, with RVA 0 of the image at `rva_base`.
struct CacheField {
  std::string symbol;
  std::uint32_t address = 0;
  unsigned bytes = 0;
};
std::vector<CacheField> image_caches(std::uint32_t rva_base);

// Both traces hold the same accesses in the same order; on a mismatch the
// message shows the first differing entry with a few around it.
::testing::AssertionResult same_trace(const sim::Trace& expected, const sim::Trace& actual);

// The image run in place against a run whose caches keep their stores
// (the host build, or the image shadowed in RAM). In place every store to a
// cache is lost, so every lookup reads the hardware again: `in_place` must
// be `writable` with only such extra configuration reads added (the ACPI
// base's 0xCF8/0xCFC pair, the LPC device ID's read), and, since each use
// of the SMI-enable register looks the ACPI base up first, every access to
// that register at `acpi_base` + 0x30 must come right after such a lookup.
::testing::AssertionResult same_trace_but_refills(const sim::Trace& writable,
                                                  const sim::Trace& in_place,
                                                  std::uint16_t acpi_base);

// The image moved to RAM when memory is installed, against the image in
// place and a run whose caches keep their stores. Up to the first
// installation of memory it runs in place, so its trace is `in_place`'s
// access for access. The copy it runs from after that starts from the flash
// contents, in which no cache store ever landed: after it `moved` is the
// `writable` run with each lookup refilled at most once, and every lookup
// that `in_place` makes on the bus there, `moved` makes there too.
::testing::AssertionResult same_trace_in_place_until_memory(const sim::Trace& in_place,
                                                            const sim::Trace& moved);
::testing::AssertionResult same_trace_but_refills_once_moved(const sim::Trace& writable,
                                                             const sim::Trace& in_place,
                                                             const sim::Trace& moved);

// The board's state after the boot: CMOS, EC, board controller, PCI
// configuration, the private configuration registers either boot touched,
// SMI_EN, the interrupt flag, the registrations, and the kinds of breach.
void expect_same_outcome(const sim::Board& native, const sim::Board& image);

// Both executors' statuses match.
void expect_same_statuses(const sim::BootResult& native, const sim::BootResult& image);

// Where RVA 0 of the image lands when it is loaded as `options` says: the
// flash address for a PE32, below it for a TE image.
std::uint32_t image_rva_base(const sim::ImageOptions& options);

// Every discarded store hit one of the caches, within its bytes.
::testing::AssertionResult only_cache_stores(const sim::BootResult& result,
                                             const sim::ImageOptions& options);

// Reads a whole file; empty when it does not exist.
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_IMAGE_COMPARE_H_
