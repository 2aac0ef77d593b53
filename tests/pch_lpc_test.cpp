// LPC generic I/O and memory decode windows, their DMI mirrors and the DMI
// lock, and what the bridge then really decodes.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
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

std::string test_name(const char* text) {
  std::string name = text;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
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

// ---- requests refused before any access ---------------------------------------

TEST(LpcSetGenericIoWindow, BadRequestsAreRefusedWithNoAccessAtAll) {
  struct Case {
    UINT16 address;
    UINT32 length;
  };
  const Case cases[] = {
      {0x240, 3},     {0x240, 0x200}, {0x242, 0x20}, {0x241, 4},  {0x240, 0x101},
      {0x240, 0x180}, {0x240, 0},     {0x400, 0},    {0x0000, 0}, {0x240, 0x80000000u},
      {0x44, 0x10},   {0x40, 4},      {0x60, 4},     {0x1C, 8},   {0xF8, 0x10},
      {0x4C, 4},      {0x90, 4},      {0xFFFF, 1},
  };
  for (const Case& c : cases) {
    Board board(BoardConfig::h_pch(), CmosContents::blank());
    OnBoard on(board);
    EXPECT_EQ(LpcSetGenericIoWindow(c.address, c.length), EFI_INVALID_PARAMETER)
        << std::hex << c.address << "/" << c.length;
    EXPECT_TRUE(bus_accesses(board.trace()).empty()) << std::hex << c.address << "/" << c.length;
  }
}

// ---- overlap, merge and slot choice: the cases the issue fixes ----------------

struct MendCase {
  const char* before_text;
  const char* request_text;
  const char* after_text;
  Slots before;
  UINT16 address;
  UINT32 length;
  int slot;  // slot written, or kNoSlot
  std::uint32_t value;
};

// clang-format off
// Before | Request | After, row for row.
const MendCase kMendCases[] = {
    {"0x240/0x20 in slot 0", "(0x230, 0x20)", "slot 0 unchanged, slot 1 = 0x001C0231",
     {0x001C0241, 0, 0, 0}, 0x230, 0x20, 1, 0x001C0231},
    {"0x240/0x10 in slot 0", "(0x248, 0x20)", "slot 1 = 0x001C0249", {0x000C0241, 0, 0, 0}, 0x248,
     0x20, 1, 0x001C0249},
    {"0x200/0x20 in slot 0, 0x220/0x20 in slot 1", "(0x1F0, 0x40)",
     "slot 1 is hit, merge would be 0x50, so slot 2 = 0x003C01F1", {0x001C0201, 0x001C0221, 0, 0},
     0x1F0, 0x40, 2, 0x003C01F1},
    {"0x240/0x20 in slot 0", "(0x250, 0x20)", "not covered; slot 1 = 0x001C0251",
     {0x001C0241, 0, 0, 0}, 0x250, 0x20, 1, 0x001C0251},
    {"0x250/0x10 in slot 0", "(0x240, 0x20)", "merged to 0x240/0x20: slot 0 = 0x001C0241",
     {0x000C0251, 0, 0, 0}, 0x240, 0x20, 0, 0x001C0241},
    {"0x240/0x20 in slot 0", "(0x240, 0x40)", "merged: slot 0 = 0x003C0241", {0x001C0241, 0, 0, 0},
     0x240, 0x40, 0, 0x003C0241},
    {"0x240/0x20 in slot 0", "(0x240, 0x20)", "covered: EFI_SUCCESS, no write, lock bit not read",
     {0x001C0241, 0, 0, 0}, 0x240, 0x20, kNoSlot, 0},
};
// clang-format on

void PrintTo(const MendCase& c, std::ostream* os) {
  *os << c.before_text << " | " << c.request_text << " | " << c.after_text;
}

class LpcMends : public ::testing::TestWithParam<MendCase> {};

TEST_P(LpcMends, ProgramsOnlyWindowsThatCoverTheirOwnPorts) {
  const MendCase& c = GetParam();
  SCOPED_TRACE(std::string(c.before_text) + " | " + c.request_text + " | " + c.after_text);
  Board board(with_slots(c.before), CmosContents::blank());
  OnBoard on(board);

  EXPECT_EQ(LpcSetGenericIoWindow(c.address, c.length), EFI_SUCCESS);

  Slots after = c.before;
  if (c.slot != kNoSlot) after[c.slot] = c.value;
  EXPECT_EQ(slots_of(board), after);
  EXPECT_TRUE(accesses_are(bus_accesses(board.trace()),
                           io_window_rows(c.before, 0, c.slot, c.value, c.slot != kNoSlot)));
  EXPECT_TRUE(no_breaches(board));
}

INSTANTIATE_TEST_SUITE_P(IssueTable, LpcMends, ::testing::ValuesIn(kMendCases),
                         [](const auto& info) { return "row" + std::to_string(info.index + 1); });

// ---- the other slot and lock outcomes ------------------------------------------

struct IoCase {
  const char* name;
  Slots before;
  std::uint32_t dmi_control;
  UINT16 address;
  UINT32 length;
  EFI_STATUS status;
  int slot;
  std::uint32_t value;
  bool lock_read;
};

// clang-format off
const Slots kFull = {0x001C0241, 0x00000301, 0x00000401, 0x00000501};

const IoCase kIoCases[] = {
    {"the module's own request on empty slots", {}, 0, 0x240, 0x20, EFI_SUCCESS, 0, 0x001C0241,
     true},
    {"length 1 gives a 4-byte window", {}, 0, 0x400, 1, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 2 gives a 4-byte window", {}, 0, 0x400, 2, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 4", {}, 0, 0x400, 4, EFI_SUCCESS, 0, 0x00000401, true},
    {"length 0x100", {}, 0, 0x400, 0x100, EFI_SUCCESS, 0, 0x00FC0401, true},
    {"legacy 0x44/8 passes", {}, 0, 0x44, 8, EFI_SUCCESS, 0, 0x00040045, true},
    {"legacy 0xC0/0x40 passes", {}, 0, 0xC0, 0x40, EFI_SUCCESS, 0, 0x003C00C1, true},
    {"legacy 0xFC/4 passes", {}, 0, 0xFC, 4, EFI_SUCCESS, 0, 0x000000FD, true},
    {"0x100 is above the legacy table", {}, 0, 0x100, 4, EFI_SUCCESS, 0, 0x00000101, true},
    {"an end past 0xFFFF does not wrap", {}, 0, 0xFFF0, 0x20, EFI_SUCCESS, 0, 0x001CFFF1, true},
    {"an enclosed window is no hit", {0x00000245, 0, 0, 0}, 0, 0x240, 0x10, EFI_SUCCESS, 1,
     0x000C0241, true},
    {"adjacent above is not merged", {0x001C0241, 0, 0, 0}, 0, 0x260, 0x20, EFI_SUCCESS, 1,
     0x001C0261, true},
    {"adjacent below is not merged", {0x001C0241, 0, 0, 0}, 0, 0x220, 0x20, EFI_SUCCESS, 1,
     0x001C0221, true},
    {"a disabled window still covers", {0x001C0240, 0, 0, 0}, 0, 0x248, 8, EFI_SUCCESS, kNoSlot, 0,
     false},
    {"a merge with a disabled window enables it", {0x001C0240, 0, 0, 0}, 0, 0x240, 0x40,
     EFI_SUCCESS, 0, 0x003C0241, true},
    {"a window at port 0 counts as free", {0x001C0001, 0x001C0301, 0, 0}, 0, 0x240, 0x20,
     EFI_SUCCESS, 0, 0x001C0241, true},
    {"the lowest free slot is taken", {0x001C0301, 0, 0x001C0401, 0}, 0, 0x240, 0x20, EFI_SUCCESS,
     1, 0x001C0241, true},
    // A power-of-two union that starts off its own alignment would decode
    // 0x200-0x23F and lose 0x240-0x25F.
    {"a misaligned union is not merged", {0x001C0241, 0, 0, 0}, 0, 0x220, 0x40, EFI_SUCCESS, 1,
     0x003C0221, true},
    // Slot 1 would hold the request, but the search ends at slot 0.
    {"the search stops at the first hit", {0x001C0241, 0x003C0241, 0, 0}, 0, 0x250, 0x20,
     EFI_SUCCESS, 2, 0x001C0251, true},
    {"full slots and no hit", kFull, 0, 0x600, 0x20, EFI_OUT_OF_RESOURCES, kNoSlot, 0, false},
    {"full slots and no hit, locked", kFull, kLocked, 0x600, 0x20, EFI_OUT_OF_RESOURCES, kNoSlot, 0,
     false},
    {"full slots and a union that cannot be merged", kFull, 0, 0x250, 0x20, EFI_OUT_OF_RESOURCES,
     kNoSlot, 0, false},
    {"full slots and a union that can", kFull, 0, 0x240, 0x40, EFI_SUCCESS, 0, 0x003C0241, true},
    {"locked, covered", {0x001C0241, 0, 0, 0}, kLocked, 0x244, 4, EFI_SUCCESS, kNoSlot, 0, false},
    {"locked, needs a new slot", {0x001C0241, 0, 0, 0}, kLocked, 0x300, 4, EFI_UNSUPPORTED, 1, 0,
     true},
    {"locked, needs a merge", {0x001C0241, 0, 0, 0}, kLocked, 0x240, 0x40, EFI_UNSUPPORTED, 0, 0,
     true},
    {"DMI control all ones reads as locked", {}, 0xFFFFFFFF, 0x240, 0x20, EFI_UNSUPPORTED, 0, 0,
     true},
    {"absent bridge: all ones fill every slot", {~0u, ~0u, ~0u, ~0u}, 0, 0x240, 0x20,
     EFI_OUT_OF_RESOURCES, kNoSlot, 0, false},
    {"absent bridge: a request inside its window", {~0u, ~0u, ~0u, ~0u}, 0, 0xFFFC, 4, EFI_SUCCESS,
     kNoSlot, 0, false},
};
// clang-format on

void PrintTo(const IoCase& c, std::ostream* os) { *os << c.name; }

class LpcIoWindow : public ::testing::TestWithParam<IoCase> {};

TEST_P(LpcIoWindow, PicksTheSlotAndHonoursTheLock) {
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
  EXPECT_TRUE(no_breaches(board));
}

INSTANTIATE_TEST_SUITE_P(Cases, LpcIoWindow, ::testing::ValuesIn(kIoCases),
                         [](const auto& info) { return test_name(info.param.name); });

// Successive requests fill the slots from the lowest free one upwards.
TEST(LpcSetGenericIoWindow, RequestsFillSlotsInOrderThenRunOut) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  OnBoard on(board);
  for (UINT16 port : {0x300, 0x400, 0x500, 0x600})
    EXPECT_EQ(LpcSetGenericIoWindow(port, 8), EFI_SUCCESS);
  EXPECT_EQ(LpcSetGenericIoWindow(0x700, 8), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LpcSetGenericIoWindow(0x404, 4), EFI_SUCCESS);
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

// Slots hold anything (all ones, garbage, windows near the request), the
// lock may be set, the request may be malformed. Whatever the outcome, the
// module stays on its own registers, writes nothing unless it succeeds,
// writes each slot with its mirror, and, where the slots held aligned
// windows, never takes a port away from a window nor fails to open an
// aligned request.
TEST(LpcSetGenericIoWindow, AnyRegisterValuesGiveOnlySoundOutcomes) {
  std::mt19937 rng(0xD1CE);
  for (int n = 0; n < 3000; ++n) {
    Slots before{};
    bool tidy = true;  // every used slot holds an enabled, aligned window
    for (auto& slot : before) {
      switch (rng() % 4) {
        case 0:
          slot = 0;
          break;
        case 1:
          slot = rng();
          tidy = tidy && (slot & 0xFFFC) == 0;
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
      address = static_cast<UINT16>(0x1E0 + (rng() % 0x140) / 4 * 4);
    }
    SCOPED_TRACE(::testing::Message() << std::hex << "request " << address << "/" << length
                                      << " slots " << before[0] << " " << before[1] << " "
                                      << before[2] << " " << before[3] << " control " << control);

    Board board(with_slots(before, control), CmosContents::blank());
    // Tidy windows and tidy requests all lie in 0x100-0x3FF.
    std::vector<std::uint16_t> decoded_before;
    for (std::uint16_t port = 0x100; tidy && port < 0x400; port += 4)
      if (board.lpc_decodes_io(port)) decoded_before.push_back(port);
    OnBoard on(board);
    const EFI_STATUS status = LpcSetGenericIoWindow(address, length);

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

    if (!tidy || status != EFI_SUCCESS) continue;
    for (std::uint16_t port : decoded_before) ASSERT_TRUE(board.lpc_decodes_io(port)) << port;
    if (address % (length < 4 ? 4 : length) == 0) {
      for (std::uint32_t port = address; port < address + length && port < 0x10000; ++port)
        ASSERT_TRUE(board.lpc_decodes_io(static_cast<std::uint16_t>(port))) << port;
    }
  }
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
    {"the module's window", 0x12340001, 0, 0xFEFF0000, EFI_SUCCESS},
    {"base 0", 0x00000000, 0, 0x00000000, EFI_SUCCESS},
    {"replaces any earlier window", 0xFFFFFFFF, 0, 0xFEFF0000, EFI_SUCCESS},
    {"not on a 64 KiB boundary", 0x12340001, 0, 0xFEFF8000, EFI_INVALID_PARAMETER},
    {"low bit set", 0, 0, 0xFEFF0001, EFI_INVALID_PARAMETER},
    {"locked", 0x12340001, kLocked, 0xFEFF0000, EFI_UNSUPPORTED},
};
// clang-format on

void PrintTo(const MemCase& c, std::ostream* os) { *os << c.name; }

class LpcMemoryWindow : public ::testing::TestWithParam<MemCase> {};

TEST_P(LpcMemoryWindow, DisablesThenSetsTheBaseThenMirrorsIt) {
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
  EXPECT_TRUE(no_breaches(board));
}

INSTANTIATE_TEST_SUITE_P(Cases, LpcMemoryWindow, ::testing::ValuesIn(kMemCases),
                         [](const auto& info) { return test_name(info.param.name); });

// ---- what the bridge then decodes -----------------------------------------------

// A device on the LPC bus answers only through an open window; elsewhere
// the bus reads all ones and writes vanish.
TEST(LpcDecode, OpenedWindowsReachLpcDevicesAndNothingElse) {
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
