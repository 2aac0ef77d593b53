// Random boards, each booted by the host build and by the IA32 image.
//
// For every board the image (shadowed) must make the host build's trace
// access for access, the image in place must make that trace with only the
// repeated lookups added and reach the same outcome with only cache stores
// lost, and the board's invariants must hold. The image moved to RAM when
// memory is installed must run as in place until then, and after it as the
// host build with each lookup refilled once where in place it goes to the
// bus.
//
// A failure prints the board's seed; TARVIK_SEED=<seed> runs that one board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ImageCompare.h"
#include "RandomBoard.h"

namespace tarvik::test {
namespace {

constexpr std::uint64_t kFirstSeed = 0x7A2B1C0000000000ull;
constexpr unsigned kShards = 16;
constexpr unsigned kBoardsPerShard = 224;  // 3,584 boards in all

std::optional<std::uint64_t> number_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 0);
}

// A longer run, in a build without sanitizers, boards more seeds per shard
// (TARVIK_BOARDS_PER_SHARD) from another place in the sequence
// (TARVIK_SEED_OFFSET boards on from the first seed).
std::uint64_t boards_per_shard() {
  return number_from_environment("TARVIK_BOARDS_PER_SHARD").value_or(kBoardsPerShard);
}
std::uint64_t seed_offset() { return number_from_environment("TARVIK_SEED_OFFSET").value_or(0); }

void expect_invariants(const char* executor, const RandomBoard& rb, const sim::Board& board,
                       const sim::BootResult& result) {
  SCOPED_TRACE(executor);
  EXPECT_TRUE(result.ok()) << (result.faults.empty() ? "" : result.faults.front());
  EXPECT_EQ(result.entry_status, 0u) << "the entry point returns EFI_SUCCESS";
  const unsigned expected_calls = rb.config.notify_ppi_fails ? 0 : rb.plan.memory_installs;
  EXPECT_EQ(result.callback_statuses, std::vector<std::uint32_t>(expected_calls, 0u))
      << "one successful callback per installation of memory";
  // Once the power is cut nothing runs on a real board; the model goes on
  // but its later findings (a stale configuration address, say) mean nothing.
  for (const sim::Breach& b : board.breaches()) {
    if (rb.config.cut_after && b.seq > *rb.config.cut_after) continue;
    ADD_FAILURE() << "breach at #" << b.seq << ": " << b.kind << ": " << b.detail;
  }
  EXPECT_EQ(board.interrupt_flag(), rb.config.interrupts_enabled) << "interrupt flag restored";
  if (!rb.config.cut_after) {
    EXPECT_EQ(board.smi_en(), rb.config.smi_en) << "SMI_EN restored";
  }
}

// The three executors a shard boots every board on, each made once; the
// image in place also runs the moved boots, which its plan asks for.
struct Executors {
  sim::ImageOptions shadowed;
  sim::ImageOptions in_place;
  std::unique_ptr<sim::Executor> native = sim::make_native_executor();
  std::unique_ptr<sim::Executor> image_shadowed;
  std::unique_ptr<sim::Executor> image_in_place;
  Executors() {
    shadowed.writable = true;
    image_shadowed = sim::make_image_executor(shadowed);
    image_in_place = sim::make_image_executor(in_place);
  }
};

// Returns true when the board passed everything.
bool check_board(std::uint64_t seed, Executors& x) {
  const RandomBoard rb = random_board(seed);
  SCOPED_TRACE(rb.describe() + "reproduce: TARVIK_SEED=" + std::to_string(seed) +
               " image_random_test");
  sim::Board native(rb.config, rb.cmos);
  const sim::BootResult native_result = x.native->boot(native, rb.plan);
  expect_invariants("native", rb, native, native_result);

  sim::Board image(rb.config, rb.cmos);
  const sim::BootResult image_result = x.image_shadowed->boot(image, rb.plan);
  expect_same_statuses(native_result, image_result);
  EXPECT_TRUE(same_trace(native.trace(), image.trace()));

  sim::Board flash(rb.config, rb.cmos);
  const sim::BootResult flash_result = x.image_in_place->boot(flash, rb.plan);
  expect_invariants("image in place", rb, flash, flash_result);
  expect_same_statuses(native_result, flash_result);
  // In place, lost cache stores make lookups repeat, so a power cut after
  // access N falls at another step than in the host build's boot.
  if (!rb.config.cut_after) {
    expect_same_outcome(native, flash);
    EXPECT_TRUE(
        same_trace_but_refills(native.trace(), flash.trace(),
                               static_cast<std::uint16_t>(rb.config.acpi_base_reg & 0xFFF8)));
  }
  EXPECT_TRUE(only_cache_stores(flash_result, x.in_place));

  sim::BootPlan moved_plan = rb.plan;
  moved_plan.runs_from = sim::RunsFrom::Moved;
  sim::Board moved(rb.config, rb.cmos);
  const sim::BootResult moved_result = x.image_in_place->boot(moved, moved_plan);
  expect_invariants("image moved", rb, moved, moved_result);
  expect_same_statuses(native_result, moved_result);
  EXPECT_TRUE(same_trace_in_place_until_memory(flash.trace(), moved.trace()));
  if (!rb.config.cut_after) {
    expect_same_outcome(native, moved);
    EXPECT_TRUE(same_trace_but_refills_once_moved(native.trace(), flash.trace(), moved.trace()));
  }
  EXPECT_TRUE(only_cache_stores(moved_result, x.in_place));

  return !::testing::Test::HasFailure();
}

class RandomBoards : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomBoards, ImageMatchesHost) {
  Executors executors;
  if (const auto seed = number_from_environment("TARVIK_SEED")) {
    if (GetParam() != 0) GTEST_SKIP() << "TARVIK_SEED runs one board, in shard 0";
    check_board(*seed, executors);
    return;
  }
  const std::uint64_t boards = boards_per_shard();
  for (std::uint64_t i = 0; i < boards; ++i) {
    const std::uint64_t seed = kFirstSeed + seed_offset() + GetParam() * boards + i;
    // One failing board is enough to read; the rest of the shard stops.
    if (!check_board(seed, executors)) {
      ADD_FAILURE() << "board with seed " << seed << " failed; rerun it with TARVIK_SEED=" << seed;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomBoards, ::testing::Range(0u, kShards),
                         [](const auto& info) { return "shard_" + std::to_string(info.param); });

// The generator really varies the knobs the test is meant to cover.
TEST(RandomBoardGenerator, CoversEveryKnob) {
  unsigned s3 = 0, stuck = 0, locked = 0, taken = 0, near_block = 0, irq_off = 0, fails = 0,
           signature = 0, request = 0, no_acpi = 0, cut = 0, decoy = 0;
  for (unsigned i = 0; i < kShards * kBoardsPerShard; ++i) {
    const RandomBoard rb = random_board(kFirstSeed + i);
    const sim::BoardConfig& c = rb.config;
    s3 += c.boot_mode == 0x11 && c.pm1_sts == 0x8000;
    stuck += c.ec.busy_polls == sim::kEcNever || c.ec.stuck_after_bytes != sim::kEcNever;
    locked += c.dmi_locked;
    for (std::uint32_t slot : c.lpc_gen_io) {
      taken += slot != 0;
      near_block += (slot & 1) != 0 && (slot & 0xFFC0) == 0x240;
    }
    irq_off += !c.interrupts_enabled;
    fails += c.get_boot_mode_fails.has_value() || c.notify_ppi_fails.has_value();
    signature += rb.cmos.bytes[0xF8] == 0xA5;
    request += rb.cmos.bytes[0xF1] & 1;
    no_acpi += (c.acpi_base_reg & 0xFFF8) == 0;
    cut += c.cut_after.has_value();
    decoy += rb.plan.entry_services_differ;
  }
  for (unsigned n : {s3, stuck, locked, taken, near_block, irq_off, fails, signature, request,
                     no_acpi, cut, decoy})
    EXPECT_GE(n, 20u);
  EXPECT_EQ(random_board(42).describe(), random_board(42).describe()) << "a seed is one board";
}

}  // namespace
}  // namespace tarvik::test
