// The EC channel: each byte after its own bounded wait, the guarded RAM
// write, and the board controller's logical device.
#include <gtest/gtest.h>

#include <algorithm>

#include "Boot.h"
#include "TarvikPeim/TarvikPeim.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;
using sim::Dir;
using sim::Space;

// A board whose LPC window over 0x240-0x25F is already open.
BoardConfig ec_board() {
  BoardConfig config = BoardConfig::h_pch();
  // Matches the value that the WholeBlockOpensOneWindow test expects at configuration offset 0x84,
  // so EC tests start decoded without calling LpcOpenIoBlock. With no window open, port 0x25D
  // reads 0xFF and the EC hears no writes.
  config.lpc_gen_io[0] = 0x001C0241;
  return config;
}

// Keeps the order of the writes, as (port, value) pairs. Port 0x25D takes command bytes and 0x25C
// data bytes; the delay writes to 0xED and the controller's 0x25E/0x25F pair are left out, so a
// test can compare the command bytes alone.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ec_writes(const sim::Trace& trace) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& a : trace)
    if (a.space == Space::Io && a.dir == Dir::Write && (a.address == 0x25C || a.address == 0x25D))
      out.emplace_back(a.address, a.value);
  return out;
}

std::size_t status_polls(const sim::Trace& trace) {
  std::size_t n = 0;
  // The whole && chain is one bool, so each access adds 1 or 0.
  for (const auto& a : trace) n += a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
  return n;
}

TEST(EcWait, AnEmptyBufferCostsOneDelayAndOneStatusRead) {
  // 0xFD is 1111 1101: every bit set except bit 1, the one that marks the input buffer as full.
  for (std::uint8_t other : {0x00, 0xFD}) {  // bits besides bit 1 never delay
    BoardConfig config = ec_board();
    config.ec.status_other_bits = other;
    Board board(config, CmosContents::blank());
    OnBoard on(board);
    EXPECT_EQ(EcWaitInputEmpty(), EFI_SUCCESS);
    // The delay write to 0xED comes before the status read, so even a buffer that is already empty
    // costs one delay.
    EXPECT_TRUE(
        accesses_are(bus_accesses(board.trace()), {io_w(8, 0xED, 0x00), io_r(8, 0x25D, other)}));
  }
}

TEST(EcWait, AStuckBufferGivesUpAfterTheBound) {
  BoardConfig config = ec_board();
  // With 0 the buffer counts as full from the start, so the very first wait can never succeed.
  config.ec.stuck_after_bytes = 0;
  Board board(config, CmosContents::blank());
  OnBoard on(board);
  EXPECT_EQ(EcWaitInputEmpty(), EFI_TIMEOUT);
  EXPECT_EQ(status_polls(board.trace()), EC_WAIT_POLL_LIMIT);
  // Each poll is one delay write plus one status read. The total also shows that nothing else is
  // sent once the wait gives up.
  EXPECT_EQ(bus_accesses(board.trace()).size(), 2 * EC_WAIT_POLL_LIMIT);
}

// A command whose EC stops taking bytes after `stuck_after` of them: the
// command is abandoned at the wait that times out, and the EC sees no byte
// it was not ready for.
struct TimeoutCase {
  const char* name;
  // A raw command 0x81 outside EcWriteRam carries no guards of its own, so
  // those cases start with interrupts and SMIs off to keep the EC model calm.
  bool guards_on_at_entry;
  // Equals the length of bytes_sent in every row: the EC takes this many bytes and the wait before
  // the next one times out.
  unsigned stuck_after;
  // Stored rather than called in the table, because it may run only after the test has set up its
  // board.
  std::function<EFI_STATUS()> call;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bytes_sent;
};

// The rows stop a command at different bytes. In RamWriteBeforeValue the address 0x07F5 goes out
// as 0x07 then 0xF5 after command 0x81; the EC then sticks, so the value 0x00 is never written and
// three pairs remain.
const TimeoutCase kTimeouts[] = {
    {"Command1BeforeCommand", true, 0, [] { return EcCommand1(0xB2, 0x16); }, {}},
    {"Command1BeforeData", true, 1, [] { return EcCommand1(0xB2, 0x16); }, {{0x25D, 0xB2}}},
    {"Command2BeforeSecondData",
     false,
     2,
     [] { return EcCommand2(0x81, 0x07, 0xF5); },
     {{0x25D, 0x81}, {0x25C, 0x07}}},
    {"ResumeNotice", true, 1, [] { return EcSendS3ResumeNotice(); }, {{0x25D, 0xB2}}},
    {"RamWriteBeforeValue",
     true,
     3,
     [] { return EcWriteRam(0x07F5, 0x00); },
     {{0x25D, 0x81}, {0x25C, 0x07}, {0x25C, 0xF5}}},
    {"RamWriteBeforeCommand", true, 0, [] { return EcWriteRam(0x07F5, 0x00); }, {}},
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class EcTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The final checks compare against the configuration rather than constants, so they hold for rows
// that start with the guards on and for the one that starts with them off.
TEST_P(EcTimeout, AbandonsCommand) {
  const TimeoutCase& c = GetParam();
  BoardConfig config = ec_board();
  config.ec.stuck_after_bytes = c.stuck_after;
  if (!c.guards_on_at_entry) {
    config.interrupts_enabled = false;
    config.smi_en = 0;
  }
  Board board(config, CmosContents::blank());
  OnBoard on(board);
  EXPECT_EQ(c.call(), EFI_TIMEOUT);
  EXPECT_EQ(ec_writes(board.trace()), c.bytes_sent);
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(board.breaches().empty()) << board.breaches().front().detail;
  // Whatever happened, the guards of the RAM write are back as they were.
  EXPECT_EQ(board.interrupt_flag(), config.interrupts_enabled);
  EXPECT_EQ(board.smi_en(), config.smi_en);
}

INSTANTIATE_TEST_SUITE_P(Ec, EcTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EcWriteRam, SendsTheAddressHighByteFirstWithGuardsOff) {
  // Starting once with interrupts off shows that the function puts back the state it found;
  // enabling them unconditionally at the end would fail the second pass.
  for (bool interrupts : {true, false}) {
    BoardConfig config = ec_board();
    config.interrupts_enabled = interrupts;
    Board board(config, CmosContents::blank());
    OnBoard on(board);
    EXPECT_EQ(EcWriteRam(0x07F5, 0x5A), EFI_SUCCESS);
    EXPECT_EQ(ec_writes(board.trace()),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                  {0x25D, 0x81}, {0x25C, 0x07}, {0x25C, 0xF5}, {0x25C, 0x5A}}));
    EXPECT_EQ(board.ec().ram[0x07F5], 0x5A);
    // One command byte and three data bytes. Without this check an empty record would let the loop
    // below pass without testing anything.
    ASSERT_EQ(board.ec().ram_write_bytes.size(), 4u);
    // The model notes the guard state at each byte, so a guard restored before the last byte would
    // show up here.
    for (const auto& b : board.ec().ram_write_bytes) {
      EXPECT_FALSE(b.interrupts_on);
      EXPECT_FALSE(b.global_smi_on);
    }
    EXPECT_EQ(board.interrupt_flag(), interrupts) << "interrupts as they were at entry";
    EXPECT_EQ(board.smi_en(), config.smi_en);
  }
}

TEST(EcConfigureLogicalDevice, ActivatesDevice0x0F) {
  // 0x00 must become 0x01, while 0x81 must stay 0x81: bit 0 is set by read-modify-write and the
  // other bits survive.
  for (std::uint8_t before : {0x00, 0x81}) {
    BoardConfig config = ec_board();
    config.board_ctl_init[{0x0F, 0x30}] = before;
    Board board(config, CmosContents::blank());
    OnBoard on(board);
    EcConfigureLogicalDevice();
    const std::uint8_t after = before | 0x01;
    // Port 0x25E takes a register index and 0x25F its data. Writing 0x0F to register 0x07 must
    // come first, since it selects the device that the later registers belong to. Register 0x30 is
    // read and written back under a single index write.
    EXPECT_TRUE(accesses_are(
        bus_accesses(board.trace()),
        {io_w(8, 0x25E, 0x07), io_w(8, 0x25F, 0x0F), io_w(8, 0x25E, 0x30), io_r(8, 0x25F, before),
         io_w(8, 0x25F, after), io_w(8, 0x25E, 0xF5), io_w(8, 0x25F, 0x00), io_w(8, 0x25E, 0xF6),
         io_w(8, 0x25F, 0xFF), io_w(8, 0x25E, 0xFC), io_w(8, 0x25F, 0x00)}));
    EXPECT_EQ(board.board_ctl_reg(0x0F, 0x30), after);
    EXPECT_EQ(board.board_ctl_reg(0x0F, 0xF6), 0xFF);
    EXPECT_EQ(board.board_ctl_selected_device(), 0x0F);
  }
}

TEST(LpcOpenIoBlock, WholeBlockOpensOneWindow) {
  // All four addresses fall in the 64-byte block starting at 0x240, and each must give the same
  // register value.
  for (UINT16 address : {0x240, 0x250, 0x25F, 0x27F}) {
    Board board(BoardConfig::h_pch(), CmosContents::blank());
    OnBoard on(board);
    EXPECT_EQ(LpcOpenIoBlock(address), EFI_SUCCESS);
    EXPECT_EQ(board.pci_config32(0, 0x84), 0x001C0241u) << std::hex << address;
  }
}

// The EC model itself: what it calls a protocol breach.
struct BreachCase {
  const char* name;
  // How long the model keeps its buffer full after a byte, counted in status polls; 0 makes it
  // ready for the next byte at once.
  unsigned busy_polls;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  const char* kind;
};

// In the first row no status poll comes between the two writes, so 0x16 arrives while 0xB2 still
// fills the buffer. The other rows use 0 busy polls, which leaves the byte itself as the only
// cause of a breach.
const BreachCase kBreaches[] = {
    {"ByteWhileBufferFull", 5, {{0x25D, 0xB2}, {0x25C, 0x16}}, "ec-ibf-overrun"},
    {"DataWithoutCommand", 0, {{0x25C, 0x16}}, "ec-data-without-command"},
    {"UnknownCommand", 0, {{0x25D, 0x42}}, "ec-unknown-command"},
};

void PrintTo(const BreachCase& c, std::ostream* os) { *os << c.name; }

class EcModel : public ::testing::TestWithParam<BreachCase> {};

TEST_P(EcModel, RecordsTheBreach) {
  BoardConfig config = ec_board();
  config.ec.busy_polls = GetParam().busy_polls;
  config.interrupts_enabled = false;
  config.smi_en = 0;
  Board board(config, CmosContents::blank());
  // Writes straight to the board, bypassing the module's waits, which would otherwise keep the
  // overrun from happening.
  for (auto [port, value] : GetParam().writes) board.io_write(port, 8, value);
  ASSERT_EQ(board.breaches().size(), 1u);
  EXPECT_EQ(board.breaches()[0].kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Ec, EcModel, ::testing::ValuesIn(kBreaches),
                         [](const auto& info) { return std::string(info.param.name); });

// A command byte makes the EC drop the command in progress and start the
// new one: no breach, an event that names what was dropped, and the new
// command does its work.
struct AbandonCase {
  const char* name;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  const char* event;
  // Data bytes of the 0xB2 commands that completed; an abandoned notice adds nothing.
  std::vector<std::uint8_t> resume_notices;
  // Stays at the 0xFF fill unless a RAM write to 0x07F5 completes.
  std::uint8_t ram_07f5;
};

// In RamWrite2Of3 the first 0x81 loses its value byte to a second 0x81, which then runs to its end
// and stores 0x00, distinct from the 0xFF fill.
const AbandonCase kAbandons[] = {
    {"Notice0Of1",
     {{0x25D, 0xB2}, {0x25D, 0x81}, {0x25C, 0x07}, {0x25C, 0xF5}, {0x25C, 0x5A}},
     "EC command 0xB2 abandoned after 0 of 1 data bytes",
     {},
     0x5A},
    {"RamWrite1Of3",
     {{0x25D, 0x81}, {0x25C, 0x07}, {0x25D, 0xB2}, {0x25C, 0x16}},
     "EC command 0x81 abandoned after 1 of 3 data bytes",
     {0x16},
     0xFF},
    {"RamWrite2Of3",
     {{0x25D, 0x81},
      {0x25C, 0x07},
      {0x25C, 0xF5},
      {0x25D, 0x81},
      {0x25C, 0x07},
      {0x25C, 0xF5},
      {0x25C, 0x00}},
     "EC command 0x81 abandoned after 2 of 3 data bytes",
     {},
     0x00},
};

void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class EcAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(EcAbandon, NewCommandStarts) {
  const AbandonCase& c = GetParam();
  BoardConfig config = ec_board();
  // Some rows send a raw 0x81, which the model expects with interrupts and SMIs off; the test
  // wants no breach at all.
  config.interrupts_enabled = false;
  config.smi_en = 0;
  config.ec.ram_fill = 0xFF;
  Board board(config, CmosContents::blank());
  for (auto [port, value] : c.writes) board.io_write(port, 8, value);
  EXPECT_TRUE(board.breaches().empty()) << board.breaches().front().kind;
  ASSERT_EQ(board.events().size(), 1u);
  EXPECT_EQ(board.events()[0].kind, "ec-command-abandoned");
  EXPECT_EQ(board.events()[0].detail, c.event);
  // The search skips the first command, and the final + 1 turns a zero-based index into an access
  // number counted from 1. In RamWrite1Of3 the second command is at index 2, so the event carries
  // number 3.
  const std::uint64_t new_command_seq =
      std::find_if(c.writes.begin() + 1, c.writes.end(), [](auto w) { return w.first == 0x25D; }) -
      c.writes.begin() + 1;
  EXPECT_EQ(board.events()[0].seq, new_command_seq);
  const auto& commands = board.ec().commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].abandoned);
  EXPECT_FALSE(commands[0].complete);
  EXPECT_TRUE(commands[1].complete);
  EXPECT_FALSE(commands[1].abandoned);
  EXPECT_EQ(board.ec().resume_notices, c.resume_notices);
  EXPECT_EQ(board.ec().ram[0x07F5], c.ram_07f5);
}

INSTANTIATE_TEST_SUITE_P(Ec, EcAbandon, ::testing::ValuesIn(kAbandons),
                         [](const auto& info) { return std::string(info.param.name); });

// The 0xFF read back has bit 1 set, which a wait would take for a full buffer.
TEST(EcModel, AnUndecodedEcIsAllOnesAndHearsNothing) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());  // no window open
  EXPECT_EQ(board.io_read(0x25D, 8), 0xFFu);
  board.io_write(0x25D, 8, 0x81);
  EXPECT_TRUE(board.ec().commands.empty());
}

}  // namespace
}  // namespace tarvik::test
