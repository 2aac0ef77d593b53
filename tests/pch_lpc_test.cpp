// LPC generic I/O and memory decode windows, their DMI mirrors and the DMI
// lock, and what the bridge then really decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

using Slots = std::array<std::uint32_t, 4>;

constexpr std::uint32_t kGenIo0 = 0xE00F8084;
constexpr std::uint32_t kGenMem = 0xE00F8098;
constexpr std::uint32_t kDmiControl = 0xFDEF2234;
constexpr std::uint32_t kDmiIoMirror0 = 0xFDEF2730;
constexpr std::uint32_t kDmiMemMirror = 0xFDEF2740;
constexpr std::uint32_t kTrailingRead = 0xFDC73418;
constexpr std::uint32_t kLocked = 0x80000000;
constexpr int kNoSlot = -1;

BoardConfig with_slots(const Slots& slots, std::uint32_t dmi_control = 0) {
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_gen_io = slots;
  config.pcr_init[kDmiControl] = dmi_control;
  return config;
}

Slots slots_of(const Board& board) {
  Slots slots{};
  for (unsigned i = 0; i < 4; ++i) slots[i] = board.pci_config32(0, 0x84 + 4 * i);
  return slots;
}

Slots mirrors_of(const Board& board) {
  Slots slots{};
  for (unsigned i = 0; i < 4; ++i) slots[i] = board.pcr32(kDmiIoMirror0 + 4 * i);
  return slots;
}

::testing::AssertionResult no_breaches(const Board& board) {
  if (board.breaches().empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& b : board.breaches()) failure << b.kind << ": " << b.detail << "\n";
  return failure;
}

// The accesses of one LpcSetGenericIoWindow call that got past its checks:
// the four slot reads, then, when it programs a slot, the lock read, the
// bridge write and the mirror write with its trailing read.
std::vector<Expect> io_window_rows(const Slots& before, std::uint32_t dmi_control, int slot,
                                   std::uint32_t value, bool lock_read) {
  std::vector<Expect> rows;
  for (unsigned i = 0; i < 4; ++i) rows += {mem_r(32, kGenIo0 + 4 * i, before[i], "read slots")};
  if (lock_read) rows += {mem_r(32, kDmiControl, dmi_control, "lock bit")};
  if (slot != kNoSlot && (dmi_control & kLocked) == 0) {
    rows += {mem_w(32, kGenIo0 + 4 * slot, value, "bridge"),
             mem_w(32, kDmiIoMirror0 + 4 * slot, value, "mirror"),
             mem_r(32, kTrailingRead, 0, "trailing read")};
  }
  return rows;
}

// ---- reading the windows ----------------------------------------------------

TEST(LpcGetGenericIoWindows, DecodesEverySlotFreeOrNot) {
  struct Case {
    std::uint32_t reg;
    unsigned base, length, enable;
  };
  const Case cases[] = {{0x00000000, 0x0000, 0x004, 0}, {0x001C0241, 0x0240, 0x020, 1},
                        {0xFFFFFFFF, 0xFFFC, 0x100, 1}, {0x00FC0402, 0x0400, 0x100, 0},
                        {0x00030001, 0x0000, 0x004, 1}, {0x0004FFFF, 0xFFFC, 0x008, 1}};
  for (const Case& c : cases) {
    Board board(with_slots({0, c.reg, 0, 0}), CmosContents::blank());
    OnBoard on(board);
    LPC_GEN_IO_WINDOW windows[4];
    ASSERT_EQ(LpcGetGenericIoWindows(windows), EFI_SUCCESS);
    EXPECT_EQ(windows[1].Base, c.base) << std::hex << c.reg;
    EXPECT_EQ(windows[1].Length, c.length) << std::hex << c.reg;
    EXPECT_EQ(windows[1].Enable, c.enable) << std::hex << c.reg;
    EXPECT_EQ(windows[0].Length, 4u);
    EXPECT_EQ(bus_accesses(board.trace()).size(), 4u);
  }
}

TEST(LpcGetGenericIoWindows, NullIsRefusedBeforeAnyRead) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  OnBoard on(board);
  EXPECT_EQ(LpcGetGenericIoWindows(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(bus_accesses(board.trace()).empty());
}

// ---- what the bridge decodes around a request ---------------------------------

// The ports a register can decode differ from its base only in bits 7:0, so
// the 256-port pages of the used slots' bases and of the request hold every
// port that a call can open or close.
std::vector<std::uint16_t> pages_to_scan(const Slots& before, UINT16 address, UINT32 length) {
  std::vector<std::uint16_t> pages;
  auto add = [&](std::uint32_t port) {
    const auto page = static_cast<std::uint16_t>(port & 0xFF00);
    if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
  };
  for (std::uint32_t slot : before)
    if ((slot & 0xFFFC) != 0) add(slot & 0xFFFC);
  for (std::uint32_t port = address; port < address + std::max<UINT32>(length, 1) && port < 0x10000;
       port += 0x100)
    add(port);
  return pages;
}

// Through the board's own base-and-mask decode: every port that a used slot
// (base not 0) decoded before the call is still decoded after it, and after
// a success every requested port is decoded. A slot at base 0 is free, and
// whatever it decoded may go.
::testing::AssertionResult decodes_soundly(const Slots& before, const Board& after, UINT16 address,
                                           UINT32 length, EFI_STATUS status) {
  Slots used = before;
  for (auto& slot : used)
    if ((slot & 0xFFFC) == 0) slot = 0;
  const Board owners(with_slots(used), CmosContents::blank());
  for (std::uint16_t page : pages_to_scan(before, address, length)) {
    for (std::uint32_t port = page; port < page + 0x100u; ++port) {
      const auto p = static_cast<std::uint16_t>(port);
      if (owners.lpc_decodes_io(p) && !after.lpc_decodes_io(p))
        return ::testing::AssertionFailure()
               << "port 0x" << std::hex << port << " of another window is no longer decoded";
    }
  }
  if (status != EFI_SUCCESS) return ::testing::AssertionSuccess();
  for (std::uint32_t port = address; port < address + length && port < 0x10000; ++port) {
    if (!after.lpc_decodes_io(static_cast<std::uint16_t>(port)))
      return ::testing::AssertionFailure()
             << "requested port 0x" << std::hex << port << " is not decoded";
  }
  return ::testing::AssertionSuccess();
}

// ---- requests refused before any access ---------------------------------------

TEST(LpcSetGenericIoWindow, BadRequestsAreRefusedUnread) {
  struct Case {
    UINT16 address;
    UINT32 length;
  };
  const Case cases[] = {
      {0x240, 3},
      {0x240, 0x200},
      {0x242, 0x20},
      {0x241, 4},
      {0x240, 0x101},
      {0x240, 0x180},
      {0x240, 0},
      {0x400, 0},
      {0x0000, 0},
      {0x240, 0x80000000u},
      {0x44, 0x10},
      {0x40, 4},
      {0x60, 4},
      {0x1C, 8},
      {0xF8, 0x10},
      {0x4C, 4},
      {0x90, 4},
      {0xFFFF, 1},
      // Not a multiple of its own length: one register would decode the
      // aligned block around the request instead. (0x44, 8) lies in a legacy
      // range, but its block 0x40-0x47 holds the timer's ports.
      {0x230, 0x20},
      {0x248, 0x20},
      {0x1F0, 0x40},
      {0x250, 0x20},
      {0x44, 8},
      {0x220, 0x40},
      {0xFFF0, 0x20},
      {0x402, 1},
      {0x3FC, 8},
  };
  for (const Case& c : cases) {
    // The module's own window is open: even so, nothing is read.
    Board board(with_slots({0x001C0241, 0, 0, 0}), CmosContents::blank());
    OnBoard on(board);
    EXPECT_EQ(LpcSetGenericIoWindow(c.address, c.length), EFI_INVALID_PARAMETER)
        << std::hex << c.address << "/" << c.length;
    EXPECT_TRUE(bus_accesses(board.trace()).empty()) << std::hex << c.address << "/" << c.length;
  }
}

// ---- overlap, merge and slot choice ----------------------------------------------

struct IoCase {
  const char* name;
  Slots before;
  std::uint32_t dmi_control;
  UINT16 address;
  UINT32 length;
  EFI_STATUS status;
  int slot;  // slot written, or kNoSlot
  std::uint32_t value;
  bool lock_read;
};

// clang-format off
const Slots kFull = {0x001C0241, 0x00000301, 0x00000401, 0x00000501};

// Slots before, a request, then the status and the one slot written.
const IoCase kSlotChoices[] = {
    {"own request, empty slots", {}, 0, 0x240, 0x20, EFI_SUCCESS, 0, 0x001C0241, true},
    {"length 1 is 4 ports", {}, 0, 0x400, 1, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 2 is 4 ports", {}, 0, 0x400, 2, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 4", {}, 0, 0x400, 4, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 0x100", {}, 0, 0x400, 0x100, EFI_SUCCESS, 0, 0x00FC0401, true},
    {"legacy 0xC0 0x40", {}, 0, 0xC0, 0x40, EFI_SUCCESS, 0, 0x003C00C1, true},
    {"legacy 0xFC 4", {}, 0, 0xFC, 4, EFI_SUCCESS, 0, 0x000000FD, true},
    {"0x100 past the legacy table", {}, 0, 0x100, 4, EFI_SUCCESS, 0, 0x00000101, true},
    {"covered, same window", {0x001C0241, 0, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, kNoSlot, 0,
     false},
    {"covered, upper half", {0x001C0241, 0, 0, 0}, 0, 0x250, 0x10, EFI_SUCCESS, kNoSlot, 0, false},
    // Its end, 0x10000, is compared in 32 bits.
    {"covered at the top port", {0x0000FFFD, 0, 0, 0}, 0, 0xFFFC, 4, EFI_SUCCESS, kNoSlot, 0,
     false},
    {"merged, window grows up", {0x001C0241, 0, 0, 0}, 0, 0x240, 0x40, EFI_SUCCESS, 0, 0x003C0241,
     true},
    {"merged, window grows down", {0x000C0251, 0, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 0,
     0x001C0241, true},
    {"enclosed window is no hit", {0x00000245, 0, 0, 0}, 0, 0x240, 0x10, EFI_SUCCESS, 1,
     0x000C0241, true},
    {"adjacent above, no merge", {0x001C0241, 0, 0, 0}, 0, 0x260, 0x20, EFI_SUCCESS, 1, 0x001C0261,
     true},
    {"adjacent below, no merge", {0x001C0241, 0, 0, 0}, 0, 0x220, 0x20, EFI_SUCCESS, 1, 0x001C0221,
     true},
    // The request ends where the window begins; together they would be the
    // aligned block 0x240-0x27F, but touching is not overlapping.
    {"adjacent below, would align", {0x001C0261, 0, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 1,
     0x001C0241, true},
    // A disabled window decodes nothing: it is skipped, not widened, and
    // keeps its slot as its owner left it.
    {"disabled, own range", {0x001C0240, 0, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 1, 0x001C0241,
     true},
    {"disabled, inside it", {0x001C0240, 0, 0, 0}, 0, 0x248, 8, EFI_SUCCESS, 1, 0x00040249, true},
    {"disabled, not widened", {0x001C0240, 0, 0, 0}, 0, 0x240, 0x40, EFI_SUCCESS, 1, 0x003C0241,
     true},
    // 0x220 with length 0x40 decodes 0x200-0x23F; the union with the
    // request is no block, so the request gets a slot of its own.
    {"misaligned hit, own range", {0x003C0221, 0, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 1,
     0x001C0241, true},
    {"misaligned hit, its start", {0x003C0221, 0, 0, 0}, 0, 0x200, 0x40, EFI_SUCCESS, 1,
     0x003C0201, true},
    // Length 0x18 is mask 0x14: ports 0x240-0x247 and 0x250-0x257 only.
    {"length 0x18 does not cover", {0x00140241, 0, 0, 0}, 0, 0x248, 8, EFI_SUCCESS, 1, 0x00040249,
     true},
    {"port 0 window is free", {0x001C0001, 0x001C0301, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 0,
     0x001C0241, true},
    {"lowest free slot", {0x001C0301, 0, 0x001C0401, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 1, 0x001C0241,
     true},
    // Slot 1 already decodes the request, but the search ends at slot 0.
    {"first hit ends the search", {0x003C0221, 0x001C0241, 0, 0}, 0, 0x240, 0x20, EFI_SUCCESS, 2,
     0x001C0241, true},
    {"first hit, no free slot", {0x003C0221, 0x001C0241, 0x401, 0x501}, 0, 0x240, 0x20,
     EFI_OUT_OF_RESOURCES, kNoSlot, 0, false},
    {"full, no hit", kFull, 0, 0x600, 0x20, EFI_OUT_OF_RESOURCES, kNoSlot, 0, false},
    {"full, no hit, locked", kFull, kLocked, 0x600, 0x20, EFI_OUT_OF_RESOURCES, kNoSlot, 0, false},
    {"full, merge still fits", kFull, 0, 0x240, 0x40, EFI_SUCCESS, 0, 0x003C0241, true},
    {"locked, covered", {0x001C0241, 0, 0, 0}, kLocked, 0x244, 4, EFI_SUCCESS, kNoSlot, 0, false},
    {"locked, new slot", {0x001C0241, 0, 0, 0}, kLocked, 0x300, 4, EFI_UNSUPPORTED, 1, 0, true},
    {"locked, merge", {0x001C0241, 0, 0, 0}, kLocked, 0x240, 0x40, EFI_UNSUPPORTED, 0, 0, true},
    {"all ones DMI control, locked", {}, 0xFFFFFFFF, 0x240, 0x20, EFI_UNSUPPORTED, 0, 0, true},
    // An absent bridge reads all ones: base 0xFFFC, length 0x100, which is
    // no aligned window, and every slot in use.
    {"absent bridge, no slot", {~0u, ~0u, ~0u, ~0u}, 0, 0x240, 0x20, EFI_OUT_OF_RESOURCES, kNoSlot,
     0, false},
    {"absent bridge, its ports", {~0u, ~0u, ~0u, ~0u}, 0, 0xFFFC, 4, EFI_OUT_OF_RESOURCES, kNoSlot,
     0, false},
};
// clang-format on

void PrintTo(const IoCase& c, std::ostream* os) { *os << c.name; }

class LpcIoWindow : public ::testing::TestWithParam<IoCase> {};

TEST_P(LpcIoWindow, Outcome) {
  const IoCase& c = GetParam();
  Board board(with_slots(c.before, c.dmi_control), CmosContents::blank());
  OnBoard on(board);

  EXPECT_EQ(LpcSetGenericIoWindow(c.address, c.length), c.status);

  Slots after = c.before;
  if (c.slot != kNoSlot && c.status == EFI_SUCCESS) after[c.slot] = c.value;
  EXPECT_EQ(slots_of(board), after);
  if (c.status != EFI_SUCCESS) {
    EXPECT_EQ(mirrors_of(board), Slots{});
  }
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()),
                           io_window_rows(c.before, c.dmi_control, c.slot, c.value, c.lock_read)));
  EXPECT_TRUE(decodes_soundly(c.before, board, c.address, c.length, c.status));
  EXPECT_TRUE(no_breaches(board));
}

INSTANTIATE_TEST_SUITE_P(Slots, LpcIoWindow, ::testing::ValuesIn(kSlotChoices),
                         [](const auto& info) { return case_name(info.param.name); });

// Successive requests fill the slots from the lowest free one upwards.
TEST(LpcSetGenericIoWindow, FillsSlotsInOrderThenRunsOut) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  OnBoard on(board);
  struct Step {
    UINT16 address;
    EFI_STATUS status;
  };
  for (const Step& step :
       {Step{0x300, EFI_SUCCESS}, Step{0x400, EFI_SUCCESS}, Step{0x500, EFI_SUCCESS},
        Step{0x600, EFI_SUCCESS}, Step{0x700, EFI_OUT_OF_RESOURCES}, Step{0x404, EFI_SUCCESS}}) {
    const Slots before = slots_of(board);
    const UINT32 length = step.address == 0x404 ? 4 : 8;
    EXPECT_EQ(LpcSetGenericIoWindow(step.address, length), step.status) << step.address;
    EXPECT_TRUE(decodes_soundly(before, board, step.address, length, step.status)) << step.address;
  }
  const Slots expected = {0x00040301, 0x00040401, 0x00040501, 0x00040601};
  EXPECT_EQ(slots_of(board), expected);
  EXPECT_EQ(mirrors_of(board), expected);
  EXPECT_TRUE(no_breaches(board));
}

// ---- any register value: sound outcomes only -----------------------------------

std::uint32_t aligned_window(std::mt19937& rng) {
  const std::uint32_t length = 4u << (rng() % 7);  // 4 .. 0x100
  const std::uint32_t base = 0x200 + (rng() % 0x100) / length * length;
  return (((length - 1) & 0xFC) << 16) | base | 1;
}

// Slots hold anything (all ones, garbage, disabled or misaligned windows
// near the request), the lock may be set, the request may be malformed.
// Whatever the outcome, the module stays on its own registers, writes
// nothing unless it succeeds, writes each slot with its mirror, never takes
// a port away from a window, and a success decodes every requested port.
TEST(LpcSetGenericIoWindow, AnySlotsGiveSoundOutcomes) {
  std::mt19937 rng(0xD1CE);
  unsigned successes = 0;
  for (int n = 0; n < 3000; ++n) {
    Slots before{};
    for (auto& slot : before) {
      switch (rng() % 6) {
        case 0:
          slot = 0;
          break;
        case 1:
          slot = rng();
          break;
        case 2:  // near the request, any mask, maybe disabled
          slot = (rng() & 0x00FC0001) | (0x200 + rng() % 0x100) / 4 * 4;
          break;
        default:
          slot = aligned_window(rng);
          break;
      }
    }
    const std::uint32_t control = rng() % 8 == 0 ? rng() | kLocked : rng() & ~kLocked;
    UINT16 address;
    UINT32 length;
    if (rng() % 5 == 0) {
      address = static_cast<UINT16>(rng());
      length = rng() % 2 ? rng() % 0x300 : rng();
    } else {
      length = 1u << (rng() % 9);
      // Mostly aligned to the request's own length; now and then only to 4.
      const UINT32 step = rng() % 4 != 0 ? std::max<UINT32>(length, 4) : 4;
      address = static_cast<UINT16>((0x1E0 + rng() % 0x140) / step * step);
    }
    SCOPED_TRACE(::testing::Message() << std::hex << "request " << address << "/" << length
                                      << " slots " << before[0] << " " << before[1] << " "
                                      << before[2] << " " << before[3] << " control " << control);

    Board board(with_slots(before, control), CmosContents::blank());
    OnBoard on(board);
    const EFI_STATUS status = LpcSetGenericIoWindow(address, length);
    successes += status == EFI_SUCCESS;

    ASSERT_TRUE(no_breaches(board));
    const auto accesses = bus_accesses(board.trace());
    const Slots after = slots_of(board);
    if (status == EFI_INVALID_PARAMETER) {
      ASSERT_TRUE(accesses.empty());
    }
    if (status != EFI_SUCCESS || (control & kLocked) != 0) {
      ASSERT_EQ(after, before);
    }
    unsigned writes = 0;
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      if (accesses[i].dir != sim::Dir::Write) continue;
      ++writes;
      if (accesses[i].address >= kGenIo0 && accesses[i].address <= kGenIo0 + 12) {
        ASSERT_LT(i + 1, accesses.size());
        EXPECT_EQ(accesses[i + 1].address, kDmiIoMirror0 + (accesses[i].address - kGenIo0));
        EXPECT_EQ(accesses[i + 1].value, accesses[i].value);
      }
    }
    ASSERT_LE(writes, 2u);
    ASSERT_TRUE(decodes_soundly(before, board, address, length, status));
  }
  EXPECT_GT(successes, 1000u) << "the draw reaches the paths that open windows";
}

// ---- the memory window ---------------------------------------------------------

struct MemCase {
  const char* name;
  std::uint32_t previous;
  std::uint32_t dmi_control;
  UINT32 address;
  EFI_STATUS status;
};

// clang-format off
const MemCase kMemCases[] = {
    {"module window", 0x12340001, 0, 0xFEFF0000, EFI_SUCCESS},
    {"base 0", 0x00000000, 0, 0x00000000, EFI_SUCCESS},
    {"replaces any window", 0xFFFFFFFF, 0, 0xFEFF0000, EFI_SUCCESS},
    {"not 64 KiB aligned", 0x12340001, 0, 0xFEFF8000, EFI_INVALID_PARAMETER},
    {"low bit set", 0, 0, 0xFEFF0001, EFI_INVALID_PARAMETER},
    {"locked", 0x12340001, kLocked, 0xFEFF0000, EFI_UNSUPPORTED},
};
// clang-format on

void PrintTo(const MemCase& c, std::ostream* os) { *os << c.name; }

class LpcMemoryWindow : public ::testing::TestWithParam<MemCase> {};

TEST_P(LpcMemoryWindow, Programs) {
  const MemCase& c = GetParam();
  BoardConfig config = with_slots({}, c.dmi_control);
  config.lpc_gen_mem = c.previous;
  Board board(config, CmosContents::blank());
  OnBoard on(board);

  EXPECT_EQ(LpcSetGenericMemoryWindow(c.address), c.status);

  std::vector<Expect> rows;
  if (c.status != EFI_INVALID_PARAMETER) rows += {mem_r(32, kDmiControl, c.dmi_control, "lock")};
  if (c.status == EFI_SUCCESS) {
    rows +=
        {mem_r(32, kGenMem, c.previous, "disable"), mem_w(32, kGenMem, c.previous & ~1u, "disable"),
         mem_w(32, kGenMem, c.address | 1, "base"),
         mem_w(32, kDmiMemMirror, c.address | 1, "mirror"),
         mem_r(32, kTrailingRead, 0, "trailing read")};
  }
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()), rows));
  EXPECT_EQ(board.pci_config32(0, 0x98), c.status == EFI_SUCCESS ? c.address | 1 : c.previous);
  if (c.status == EFI_SUCCESS) {
    // The bridge passes the whole 64 KiB from the base on, and no more.
    EXPECT_TRUE(board.lpc_decodes_mem(c.address));
    EXPECT_TRUE(board.lpc_decodes_mem(c.address + 0xFFFF));
    EXPECT_FALSE(board.lpc_decodes_mem(c.address + 0x10000));
    if (c.address != 0) {
      EXPECT_FALSE(board.lpc_decodes_mem(c.address - 1));
    }
  }
  EXPECT_TRUE(no_breaches(board));
}

INSTANTIATE_TEST_SUITE_P(Bases, LpcMemoryWindow, ::testing::ValuesIn(kMemCases),
                         [](const auto& info) { return case_name(info.param.name); });

// ---- what the bridge then decodes -----------------------------------------------

// A device on the LPC bus answers only through an open window; elsewhere
// the bus reads all ones and writes vanish.
TEST(LpcDecode, OpenWindowsReachLpcDevicesOnly) {
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_regs = BoardConfig::LpcRegisterBlock{0x280, 0x20, 0x5A};
  Board board(config, CmosContents::blank());
  OnBoard on(board);

  EXPECT_EQ(board.io_read(0x280, 8), 0xFFu);
  board.io_write(0x281, 8, 0x11);
  const std::size_t probe_breaches = board.breaches().size();
  ASSERT_EQ(LpcSetGenericIoWindow(0x280, 0x10), EFI_SUCCESS);
  ASSERT_EQ(LpcSetGenericMemoryWindow(0xFEFF0000), EFI_SUCCESS);
  EXPECT_EQ(board.breaches().size(), probe_breaches) << "the module left its registers";

  EXPECT_EQ(board.io_read(0x281, 8), 0x5Au) << "the write before the window vanished";
  EXPECT_EQ(board.io_read(0x28C, 32), 0x5A5A5A5Au);
  EXPECT_EQ(board.io_read(0x290, 8), 0xFFu) << "past the window";
  EXPECT_EQ(board.io_read(0x27F, 8), 0xFFu) << "below the window";
  board.io_write(0x285, 8, 0xC3);
  EXPECT_EQ(board.io_read(0x285, 8), 0xC3u);

  EXPECT_EQ(board.mem_read(0xFEFEFFFC, 32), 0xFFFFFFFFu);
  board.mem_write(0xFEFF1234, 32, 0xCAFEF00D);
  EXPECT_EQ(board.mem_read(0xFEFF1234, 32), 0xCAFEF00Du);
  EXPECT_EQ(board.mem_read(0xFF000000, 32), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tarvik::test
