// The image's figures: size per section, and per whole-boot scenario the
// guest instructions, the peak stack and the bus accesses of the image run
// in place, then simulated boots per second on each executor. Prints; never
// fails on a figure (budgets are goals, not tests).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ImageCompare.h"
#include "ImageLoader.h"
#include "Scenarios.h"

namespace {

using tarvik::sim::Access;
using tarvik::sim::Space;

// The limits are in bytes and inclusive. The first is held against the size of the whole image
// file, the second against the largest stack peak of any scenario, the third against the summed
// in-memory size of the writable sections.
constexpr std::uint64_t kImageGoal = 4096;
constexpr std::uint32_t kStackGoal = 256;
constexpr std::uint32_t kWritableGoal = 12;

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints one row per section and returns the bytes of writable data for main's verdict. A file
// that cannot be loaded prints the loader's message in place of the table and returns 0.
std::uint32_t print_sections(const std::string& path) {
  tarvik::sim::LoadedImage image;
  std::string error;
  if (!tarvik::sim::load_image_file(path, 0, image, error)) {
    std::printf("  %s\n", error.c_str());
    return 0;
  }
  std::uint32_t writable = 0;
  std::printf("  %-8s %8s %8s  %s\n", "section", "in file", "used", "access");
  for (const auto& s : image.sections) {
    std::printf("  %-8s %8u %8u  %s\n", s.name.c_str(), s.raw_size, s.virtual_size,
                s.writable() ? "read/write" : (s.executable() ? "read/execute" : "read"));
    // Adds the size in memory, not in the file: zero-initialised data takes space once loaded
    // though the file may hold no bytes for it.
    if (s.writable()) writable += s.virtual_size;
  }
  std::printf("  %zu base relocations\n", image.fixups.size());
  return writable;
}

// The error_code overload reports a missing file instead of throwing, so an absent image still
// gets its line, with size 0.
std::uint64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Boots of the scenarios whose name contains `filter` ("" for all), for
// about a second.
double boots_per_second(const std::string& filter, auto&& make_executor) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t boots = 0;
  double elapsed = 0;
  // The clock is read only after a full pass, so every matching scenario is booted equally often
  // and the run overshoots the second a little; the result divides by the time really spent. A
  // filter that matches nothing gives 0.
  while (elapsed < 1.0) {
    for (const auto& s : tarvik::test::whole_boot_scenarios()) {
      if (s.name.find(filter) == std::string::npos) continue;
      // Board and executor are made anew for each boot, so no boot sees the state of the one
      // before, and the rate includes the cost of making both.
      tarvik::sim::Board board(s.config, s.cmos);
      make_executor()->boot(board, s.plan);
      ++boots;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return static_cast<double>(boots) / elapsed;
}

}  // namespace

int main() {
  const std::string efi = tarvik::test::image_path();
  const std::uint64_t efi_size = file_size(efi);
  std::printf("IA32 image %s: %llu bytes (goal <= %llu: %s)\n", efi.c_str(),
              static_cast<unsigned long long>(efi_size),
              static_cast<unsigned long long>(kImageGoal),
              verdict(efi_size != 0 && efi_size <= kImageGoal));
  const std::uint32_t writable = print_sections(efi);
  std::printf("  writable data %u bytes (goal <= %u: %s)\n", writable, kWritableGoal,
              verdict(writable <= kWritableGoal));
  for (const char* other : {"TarvikPeim.te", "TarvikPeim.ffs", "TarvikPeim-te.ffs"}) {
    const std::string path = std::string(TARVIK_IMAGE_DIR) + "/" + other;
    // An absent file also has size 0 here; the existence check tells it from an empty one.
    std::printf("%-18s %6llu bytes%s\n", other, static_cast<unsigned long long>(file_size(path)),
                std::filesystem::exists(path) ? "" : " (not built)");
  }

  std::printf("\nWhole-boot scenarios, image in place at 0x%08X:\n",
              tarvik::sim::ImageOptions{}.flash_base);
  std::printf("  %-26s %12s %8s %8s %8s %s\n", "scenario", "instructions", "stack", "ports", "mmio",
              "faults");
  std::uint32_t peak = 0;
  for (const auto& s : tarvik::test::whole_boot_scenarios()) {
    tarvik::sim::Board board(s.config, s.cmos);
    const auto result = tarvik::sim::make_image_executor()->boot(board, s.plan);
    std::uint64_t ports = 0;
    std::uint64_t mmio = 0;
    for (const Access& a : board.trace()) {
      // Each comparison adds 0 or 1; an access in neither space is in neither column.
      ports += a.space == Space::Io;
      mmio += a.space == Space::Mem;
    }
    peak = std::max(peak, result.peak_stack);
    // Shows the first fault alone, so a boot with several still takes one row.
    std::printf("  %-26s %12llu %8u %8llu %8llu %s\n", s.name.c_str(),
                static_cast<unsigned long long>(result.instructions), result.peak_stack,
                static_cast<unsigned long long>(ports), static_cast<unsigned long long>(mmio),
                result.faults.empty() ? "none" : result.faults.front().c_str());
  }
  std::printf("  peak stack %u bytes below the return address (goal <= %u: %s)\n", peak, kStackGoal,
              verdict(peak <= kStackGoal));

  std::printf("\nSimulated boots per second (this build%s):\n",
#if defined(__SANITIZE_ADDRESS__)
              ", with ASan and UBSan"
#else
              ""
#endif
  );
  std::printf("  %-8s %16s %18s\n", "executor", "every scenario", "NormalBootBlankCmos");
  // Factories are passed on, not executors, because boots_per_second calls one for each boot. The
  // four timings below take at least a second each.
  const auto native = [] { return tarvik::sim::make_native_executor(); };
  const auto image = [] { return tarvik::sim::make_image_executor(); };
  std::printf("  %-8s %16.0f %18.0f\n", "native", boots_per_second("", native),
              boots_per_second("NormalBootBlankCmos", native));
  std::printf("  %-8s %16.0f %18.0f\n", "image", boots_per_second("", image),
              boots_per_second("NormalBootBlankCmos", image));
  return 0;
}
