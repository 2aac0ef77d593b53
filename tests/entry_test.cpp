// The entry point: three stages in order, one registration, always success.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "Board.h"
#include "Executor.h"
#include "Scenarios.h"
#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// Returns -1 when nothing matches, so callers must rule that out before trusting a comparison.
std::ptrdiff_t first_index(const sim::Trace& trace, auto&& predicate) {
  auto it = std::find_if(trace.begin(), trace.end(), predicate);
  return it == trace.end() ? -1 : it - trace.begin();
}

std::ptrdiff_t last_index(const sim::Trace& trace, auto&& predicate) {
  auto it = std::find_if(trace.rbegin(), trace.rend(), predicate);
  // A reverse iterator at the last element is size() steps from rend(), and the - 1 turns that
  // into index size() - 1.
  return it == trace.rend() ? -1 : trace.rend() - it - 1;
}

bool is_cmos(const sim::Access& a) {
  return a.space == sim::Space::Io && (a.address == 0x72 || a.address == 0x73);
}
// Any bus access that is neither CMOS nor the delay port. A delay does not tell which stage made
// it, so counting one from the CMOS stage would upset the order check.
bool is_board_setup(const sim::Access& a) {
  return sim::is_bus(a) && !is_cmos(a) && !(a.space == sim::Space::Io && a.address == 0xED);
}
// Matched by name, since a service call has no port or address to go by.
bool is_notify(const sim::Access& a) { return a.reg == "NotifyPpi"; }

// A firmware build declares the entry point and takes the descriptor and the
// callback with the UEFI PI specification's types; these are they.
static_assert(std::is_same_v<decltype(&TarvikPeimEntry), EFI_PEIM_ENTRY_POINT2>);
static_assert(std::is_same_v<decltype(&MemoryInstalledCallback), EFI_PEIM_NOTIFY_ENTRY_POINT>);
static_assert(std::is_same_v<decltype(EFI_PEI_NOTIFY_DESCRIPTOR::Guid), EFI_GUID*>);
// Spells the signature out in full, so a change to the typedef itself stops the build even if the
// callback changes along with it.
static_assert(
    std::is_same_v<EFI_PEIM_NOTIFY_ENTRY_POINT,
                   EFI_STATUS (*)(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*)>);

TEST(Entry, RunsTheStagesInOrderThenRegistersOnce) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  const auto result = sim::make_native_executor()->boot(board, {});
  // The boot also runs the callback, whose accesses must not count towards the order of the
  // entry's stages.
  const sim::Trace trace = entry_part(board.trace());

  ASSERT_EQ(result.entry_status, EFI_SUCCESS);
  const auto notify = first_index(trace, is_notify);
  // Needed before the next check: with no registration both searches would give -1 and compare
  // equal.
  ASSERT_GE(notify, 0);
  EXPECT_EQ(last_index(trace, is_notify), notify) << "exactly one registration";
  // The board setup stage finishes before the CMOS stage starts, and both
  // before the registration.
  const auto first_cmos = first_index(trace, is_cmos);
  ASSERT_GE(first_cmos, 0);
  EXPECT_LT(last_index(trace, is_board_setup), first_cmos);
  EXPECT_LT(last_index(trace, is_cmos), notify);
  // The registration is the last record of the entry, so its index plus one is the trace length.
  EXPECT_EQ(static_cast<std::ptrdiff_t>(trace.size()), notify + 1)
      << "the entry returns right after registering";

  ASSERT_EQ(board.registrations().size(), 1u);
  const sim::NotifyRegistration& r = board.registrations()[0];
  EXPECT_EQ(r.flags, 0x80000020u);
  EXPECT_EQ(r.guid, sim::permanent_memory_ppi_guid());
  EXPECT_EQ(r.notify, reinterpret_cast<std::uintptr_t>(&MemoryInstalledCallback));
  EXPECT_EQ(r.descriptor, reinterpret_cast<std::uintptr_t>(&mMemoryInstalledNotify));
  // One status in the list means that the callback ran exactly once, and succeeded.
  EXPECT_EQ(result.callback_statuses, std::vector<std::uint32_t>{EFI_SUCCESS});
  EXPECT_TRUE(board.breaches().empty());
}

TEST(Entry, FailedNotifyStillSucceeds) {
  BoardConfig config = BoardConfig::h_pch();
  // The registration call returns this error, so nothing is registered and no callback can run,
  // yet the entry must still report success.
  config.notify_ppi_fails = EFI_OUT_OF_RESOURCES;
  Board board(config, CmosContents::blank());
  const auto result = sim::make_native_executor()->boot(board, {});
  EXPECT_EQ(result.entry_status, EFI_SUCCESS);
  EXPECT_TRUE(board.registrations().empty());
  EXPECT_TRUE(result.callback_statuses.empty());
  // The stages before the registration ran all the same: the defaults are in.
  EXPECT_EQ(board.cmos().bytes[0xF8], 0xA5);
}

TEST(Entry, RegistersThroughTheIdtNotThroughItsArgument) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  sim::BootPlan plan;
  // The services pointer passed to the entry is not the one reached through the IDT. One
  // registration and no breach show that the module used the latter.
  plan.entry_services_differ = true;
  const auto result = sim::make_native_executor()->boot(board, plan);
  EXPECT_EQ(result.entry_status, EFI_SUCCESS);
  EXPECT_EQ(board.registrations().size(), 1u);
  EXPECT_TRUE(board.breaches().empty()) << board.breaches().front().detail;
}

}  // namespace
}  // namespace tarvik::test
