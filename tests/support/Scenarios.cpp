/*
 * Builds a table of complete boots, each pairing a board, CMOS contents and a boot plan with a
 * check to run on the board afterwards. The checks work on the recorded trace: they split it at
 * the "entry point returned" event, filter it with small predicates, and compare either the
 * rendered lines or the positions of accesses. Final register, EC and CMOS state is compared with
 * fixed values or with the starting configuration. check_every_boot holds the conditions common to
 * the scenarios, while each scenario's own check covers what is special to it.
 */
#include "Scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::test {
namespace {

using sim::Access;
using sim::Board;
using sim::BoardConfig;
using sim::BootResult;
using sim::CmosContents;
using sim::Dir;
using sim::Space;
using sim::Trace;

constexpr std::uint32_t kSmiEnable70 = 0xFDAE01A0;
constexpr std::uint32_t kSmiStatus70 = 0xFDAE0180;
// Bit 22, the same position in the enable and the status register.
constexpr std::uint32_t kPad70Bit = 0x00400000;

// Covers the whole 256 KB from 0xFDAC0000, not just the two pad registers, so a stray access
// elsewhere in the range also fails the checks that use it.
bool in_gpio(const Access& a) {
  return a.space == Space::Mem && a.address >= 0xFDAC0000u && a.address <= 0xFDAFFFFFu;
}
// 0x25D takes command bytes and returns status when read; 0x25C takes data bytes.
bool is_ec_channel_write(const Access& a) {
  return a.space == Space::Io && a.dir == Dir::Write && (a.address == 0x25C || a.address == 0x25D);
}
// Events have no address; their name is in reg, and this compares the text, not the pointer.
bool is_event(const Access& a, const char* what) { return a.reg == what; }

// Lookups of the device ID and the ACPI base repeat when the caches do not
// take their stores (the image run in place), so sequences compare without
// them.
bool is_cache_lookup(const Access& a) {
  // 0xCF8/0xCFC is the legacy PCI configuration port pair, matched whatever register it selects.
  // 0xE00F8002 is offset 2, the device ID, in the memory-mapped configuration space of bus 0,
  // device 31, function 0.
  return (a.space == Space::Io && (a.address == 0xCF8 || a.address == 0xCFC)) ||
         (a.space == Space::Mem && a.address == 0xE00F8002u);
}

// Gives "io R8 0x25D 0x0" for a bus access and "cpu cli" for anything else. The expected rows in
// guarded_ec_ram_write and expect_pad_70_armed spell out this format, so a change here must be
// made there too. The sequence number and the dropped flag are left out, so equal accesses at
// different places in a trace compare equal.
std::string line(const Access& a) {
  char text[64];
  if (sim::is_bus(a)) {
    std::snprintf(text, sizeof text, "%s %s%u 0x%X 0x%X", to_string(a.space).data(),
                  to_string(a.dir).data(), a.width, a.address, a.value);
  } else {
    std::snprintf(text, sizeof text, "%s %s", to_string(a.space).data(), a.reg.c_str());
  }
  return text;
}

std::vector<std::string> digest(const Trace& trace, auto&& keep) {
  std::vector<std::string> out;
  for (const Access& a : trace)
    if (keep(a)) out.push_back(line(a));
  return out;
}

std::size_t count(const Trace& trace, auto&& predicate) {
  return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), predicate));
}

// Dropped writes are skipped here, unlike in counts made with is_ec_channel_write alone, which
// include them.
std::vector<std::uint8_t> ec_bytes(const Trace& trace) {
  std::vector<std::uint8_t> out;
  for (const Access& a : trace)
    if (is_ec_channel_write(a) && !a.dropped) out.push_back(static_cast<std::uint8_t>(a.value));
  return out;
}

// Drops the low three bits and anything above bit 15: 0x1803 gives 0x1800.
std::uint16_t acpi_base_of(const BoardConfig& c) {
  return static_cast<std::uint16_t>(c.acpi_base_reg & 0xFFF8);
}

// The guarded EC RAM write of 0x00 to 0x07F5 with a prompt EC, as the
// callback's trace shows it without the cache lookups: SMI_EN saved, flags
// saved, interrupts off, global SMI enable cleared, the four bytes each after
// one delay and one status read, interrupts back on, SMI_EN restored.
std::vector<std::string> guarded_ec_ram_write(std::uint16_t pm, std::uint32_t smi_en,
                                              bool interrupts_on) {
  char text[64];
  // Returns a copy of the shared buffer, so the next call may overwrite it.
  auto io = [&](const char* dir, unsigned width, unsigned port, unsigned value) {
    std::snprintf(text, sizeof text, "io %s%u 0x%X 0x%X", dir, width, port, value);
    return std::string(text);
  };
  // SMI_EN is read twice: once to save it, and once more with interrupts off for the
  // read-modify-write. With 0x2033 both reads show 0x2033 and the write shows 0x2032.
  std::vector<std::string> rows = {io("R", 32, pm + 0x30, smi_en), "cpu pushfd", "cpu cli",
                                   io("R", 32, pm + 0x30, smi_en),
                                   io("W", 32, pm + 0x30, smi_en & ~1u)};
  // The write command, the address high byte first, then the data: 0x81, 0x07, 0xF5, 0x00.
  const std::pair<unsigned, unsigned> bytes[] = {
      {0x25D, 0x81}, {0x25C, 0x07}, {0x25C, 0xF5}, {0x25C, 0x00}};
  for (auto [port, value] : bytes) {
    rows.push_back(io("W", 8, 0xED, 0));
    // A status of 0 on the first read means the EC is idle with no other status bits set, so these
    // rows fit only a board configured that way.
    rows.push_back(io("R", 8, 0x25D, 0));
    rows.push_back(io("W", 8, port, value));
  }
  // Without interrupts at the start there is no sti row, since the code must not turn on what it
  // found off.
  if (interrupts_on) rows.push_back("cpu sti");
  // The restore comes after sti, so the guards are released in that order.
  rows.push_back(io("W", 32, pm + 0x30, smi_en));
  return rows;
}

// Everything the callback does after reading the request bit, in the EC RAM
// write's own terms.
std::vector<std::string> ec_ram_write_part(const Board& board) {
  const std::uint16_t pm = acpi_base_of(board.config());
  // Keeps the processor events except sidt, the SMI_EN register, the delay port and the EC
  // channel, which are what guarded_ec_ram_write has rows for.
  auto keep = [pm](const Access& a) {
    if (a.space == Space::Cpu) return a.reg != "sidt";
    if (a.space != Space::Io || is_cache_lookup(a)) return false;
    return a.address == pm + 0x30u || a.address == 0xED ||
           (a.address >= 0x25C && a.address <= 0x25D);
  };
  std::vector<std::string> rows = digest(callback_part(board.trace()), keep);
  // Start at the save of SMI_EN: what comes before is the request bit's read.
  const std::string smi_read = line(Access{0, Space::Io, Dir::Read, 32, pm + 0x30u, 0, {}, {}});
  auto start = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
    return r.starts_with(smi_read.substr(0, smi_read.rfind(' ')));
  });
  // With no SMI_EN read, start equals end and the result is empty, which then fails the comparison
  // with the expected rows.
  return {start, rows.end()};
}

// 0x73 is the data port of the extended CMOS bank; 0x72 is its index port.
bool is_cmos_data_write(const Access& a) {
  return a.space == Space::Io && a.dir == Dir::Write && a.address == 0x73;
}

// Gives -1 when nothing matches. As -1 is less than any real position, a bare "comes before" check
// would pass for a missing access, so callers must also establish that it exists.
std::ptrdiff_t first_index(const Trace& trace, auto&& predicate) {
  auto it = std::find_if(trace.begin(), trace.end(), predicate);
  return it == trace.end() ? -1 : it - trace.begin();
}

// The callback clears the request bit, its one CMOS write, before it asks
// for the boot mode and before it touches any GPIO register.
void expect_request_consumed(const Board& board) {
  EXPECT_EQ(board.cmos().bytes[0xF1] & 1, 0) << "the request bit is consumed";
  const Trace callback = callback_part(board.trace());
  // These two counts also make sure that clear and query below are real positions and not -1.
  EXPECT_EQ(count(callback, [](const Access& a) { return is_event(a, "GetBootMode"); }), 1u);
  EXPECT_EQ(count(callback, is_cmos_data_write), 1u);
  const auto clear = first_index(callback, is_cmos_data_write);
  const auto query =
      first_index(callback, [](const Access& a) { return is_event(a, "GetBootMode"); });
  const auto gpio = first_index(callback, in_gpio);
  EXPECT_LT(clear, query) << "the bit is cleared before the boot mode is asked for";
  // Only boots that arm the pad touch GPIO registers; in the others the position is -1 and there
  // is no order to check.
  if (gpio >= 0) {
    EXPECT_LT(clear, gpio) << "the bit is cleared before any GPIO access";
  }
}

void expect_no_gpio(const Board& board) {
  EXPECT_EQ(count(board.trace(), in_gpio), 0u) << "no GPIO register is touched";
}

void expect_ec_ram_written(const Board& board) {
  // The EC RAM starts as 0xFF by default, as the StuckEc check relies on, so a 0 here shows that
  // the write landed.
  EXPECT_EQ(board.ec().ram[0x07F5], 0x00) << "EC RAM[0x07F5] is written with 0";
  EXPECT_EQ(board.interrupt_flag(), board.config().interrupts_enabled);
  EXPECT_EQ(board.smi_en(), board.config().smi_en) << "SMI_EN is restored";
  // Final state alone would not show a guard that was released too early, so each byte carries the
  // interrupt and SMI state at the time it was written. An empty list passes this loop; the RAM
  // check above covers that case.
  for (const auto& b : board.ec().ram_write_bytes) {
    EXPECT_FALSE(b.interrupts_on) << "EC RAM byte 0x" << std::hex << int{b.byte};
    EXPECT_FALSE(b.global_smi_on) << "EC RAM byte 0x" << std::hex << int{b.byte};
  }
}

// An EC that cannot be reached (stuck, or behind a window that did not
// open): the boot completes, the guards are restored, and the wait polled
// exactly its bound before giving up.
void expect_bounded_wait_gave_up(const Board& board, std::size_t bytes_before_timeout) {
  // Only the callback is examined, so polls spent on a resume notice in the entry do not count.
  const Trace callback = callback_part(board.trace());
  const std::size_t polls = count(callback, [](const Access& a) {
    return a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
  });
  // One bound's worth of polls also shows that the remaining bytes were given up: had each of the
  // four waited again, there would be four times as many.
  EXPECT_EQ(polls, EC_WAIT_POLL_LIMIT) << "the callback's wait polls exactly its bound";
  EXPECT_EQ(count(callback, is_ec_channel_write), bytes_before_timeout)
      << "no byte is written after the timeout";
  EXPECT_EQ(board.interrupt_flag(), board.config().interrupts_enabled);
  EXPECT_EQ(board.smi_en(), board.config().smi_en);
}

void expect_pad_70_armed(const Board& board, std::uint32_t enable_before,
                         std::uint32_t status_before) {
  // Taken from the whole boot and compared as a complete list, so an extra GPIO access in the
  // entry or in a later callback fails too.
  const auto gpio = digest(board.trace(), in_gpio);
  char text[4][48];
  std::snprintf(text[0], 48, "mem R32 0x%X 0x%X", kSmiEnable70, enable_before);
  // The new value is the old one with the pad's bit added: 0x00000101 becomes 0x00400101.
  std::snprintf(text[1], 48, "mem W32 0x%X 0x%X", kSmiEnable70, enable_before | kPad70Bit);
  std::snprintf(text[2], 48, "mem R32 0x%X 0x%X", kSmiStatus70, status_before);
  std::snprintf(text[3], 48, "mem W32 0x%X 0x%X", kSmiStatus70, status_before | kPad70Bit);
  EXPECT_EQ(gpio, (std::vector<std::string>{text[0], text[1], text[2], text[3]}));
  // Both GPIO updates come before the EC RAM write.
  const Trace callback = callback_part(board.trace());
  // Searches from the back, since the order must hold for the last GPIO access and not just for
  // the first.
  auto last_gpio = std::find_if(callback.rbegin(), callback.rend(), in_gpio);
  auto first_ec = std::find_if(callback.begin(), callback.end(), is_ec_channel_write);
  // If no EC byte was written, the position would be the end of the trace and the order check
  // would pass without meaning.
  ASSERT_NE(first_ec, callback.end());
  // Turns the reverse iterator into a forward index: for ten accesses with the last GPIO access at
  // index 6, rend() - last_gpio is 7, less 1 is 6.
  EXPECT_LT(callback.rend() - last_gpio - 1, first_ec - callback.begin());
}

// The resume notice is the last thing the entry's board stage does: its two
// bytes come right before the CMOS stage's first access.
void expect_resume_notice_last(const Board& board) {
  const Trace entry = entry_part(board.trace());
  // 0xB2 is the notice's command byte and 0x16 its one data byte.
  EXPECT_EQ(ec_bytes(entry), (std::vector<std::uint8_t>{0xB2, 0x16}));
  EXPECT_EQ(board.ec().resume_notices, (std::vector<std::uint8_t>{0x16}));
  auto first_cmos = std::find_if(entry.begin(), entry.end(), [](const Access& a) {
    return a.space == Space::Io && a.address == 0x72;
  });
  auto last_ec = std::find_if(entry.rbegin(), entry.rend(), is_ec_channel_write);
  ASSERT_NE(first_cmos, entry.end());
  ASSERT_NE(last_ec, entry.rend());
  // rend() - last_ec is the index of the last EC write plus one. With the data byte at index 40 it
  // gives 41, so the first CMOS access must be at 41.
  EXPECT_EQ(entry.rend() - last_ec, first_cmos - entry.begin())
      << "the notice's data byte is the access right before the CMOS stage";
}

// Board setup after a refused I/O window: the logical-device configuration
// (its eleven accesses), the memory window's attempt (the bridge register or,
// while locked, the lock read) and the resume notice's wait all happen, in
// that order, after the window request's slot reads.
void expect_board_setup_went_on(const Board& board) {
  const Trace entry = entry_part(board.trace());
  // 0x25E and 0x25F are the board controller's configuration port pair.
  auto is_config_port = [](const Access& a) {
    return a.space == Space::Io && (a.address == 0x25E || a.address == 0x25F);
  };
  const auto request = first_index(
      entry, [](const Access& a) { return a.space == Space::Mem && a.address == 0xE00F8084u; });
  const auto configure = first_index(entry, is_config_port);
  // Returns a position in entry, not in the shortened copy: a match 5 places into the rest from
  // index 20 gives 25. A miss gives -1, and a start of -1 is treated as 0.
  auto after = [&](std::ptrdiff_t from, auto&& predicate) {
    const Trace rest(entry.begin() + std::max<std::ptrdiff_t>(from, 0), entry.end());
    const auto at = first_index(rest, predicate);
    return at < 0 ? at : at + std::max<std::ptrdiff_t>(from, 0);
  };
  const auto last_config = static_cast<std::ptrdiff_t>(
      entry.rend() - std::find_if(entry.rbegin(), entry.rend(), is_config_port) - 1);
  // The search starts at the last configuration access, so a lock register read made earlier for
  // the I/O window is not taken for the memory window's attempt.
  const auto memory_window = after(last_config, [](const Access& a) {
    return a.space == Space::Mem && (a.address == 0xFDEF2234u || a.address == 0xE00F8098u);
  });
  const auto notice = after(memory_window, [](const Access& a) {
    return a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
  });
  ASSERT_GE(request, 0);
  EXPECT_LT(request, configure);
  EXPECT_EQ(count(entry, is_config_port), 11u) << "the whole logical-device configuration";
  EXPECT_GT(memory_window, last_config) << "the memory window is asked for after it";
  EXPECT_GT(notice, memory_window) << "then the resume notice";
  // The total for the entry equals one bound, so the notice gives up on its first byte and does
  // not wait again for its second.
  EXPECT_EQ(count(entry,
                  [](const Access& a) {
                    return a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
                  }),
            EC_WAIT_POLL_LIMIT)
      << "the notice waits its bound for an EC behind a closed window";
}

void expect_no_ec_traffic_at_entry(const Board& board) {
  EXPECT_EQ(count(entry_part(board.trace()), is_ec_channel_write), 0u);
}

CmosContents valid_with_request() {
  CmosContents cmos = CmosContents::valid_defaults();
  cmos.bytes[0xF1] |= 1;
  return cmos;
}

// The starting values have bits other than the pad's set, so a write that replaced a register
// instead of adding to it would show. Works on its own copy of the configuration.
BoardConfig s3_with_gpio(BoardConfig config) {
  config.s3_resume();
  config.pcr_init[kSmiEnable70] = 0x00000101;
  config.pcr_init[kSmiStatus70] = 0x80000000;
  return config;
}

// Entries are filled by position: name, board, CMOS, boot plan, check. An empty pair of braces for
// the plan means a default BootPlan. The checks capture nothing and take starting values from
// board.config(), so they do not depend on local or loop variables here.
std::vector<Scenario> build() {
  std::vector<Scenario> s;

  s.push_back(
      {"NormalBootBlankCmos",
       BoardConfig::h_pch(),
       CmosContents::blank(),
       {},
       [](const Board& board, const BootResult&) {
         EXPECT_EQ(board.cmos().bytes[0xF8], 0xA5) << "defaults restored";
         EXPECT_EQ(board.cmos().bytes[0xE9], 0x3F);
         expect_no_ec_traffic_at_entry(board);
         // With no request bit set there is no reason to ask for the boot mode, so the service
         // must not be called.
         EXPECT_EQ(count(board.trace(), [](const Access& a) { return is_event(a, "GetBootMode"); }),
                   0u);
         expect_no_gpio(board);
         expect_ec_ram_written(board);
         EXPECT_EQ(ec_ram_write_part(board),
                   guarded_ec_ram_write(0x1800, board.config().smi_en, true));
         // The board controller's logical device 0x0F is configured.
         EXPECT_EQ(board.board_ctl_selected_device(), 0x0F);
         EXPECT_EQ(board.board_ctl_reg(0x0F, 0x30) & 1, 1);
         EXPECT_EQ(board.board_ctl_reg(0x0F, 0xF6), 0xFF);
         // Base 0x240, mask 0x1C and the enable bit: 32 ports, 0x240 to 0x25F, which takes in the
         // EC channel and the controller's configuration ports.
         EXPECT_EQ(board.pci_config32(0, 0x84), 0x001C0241u);
         // The memory window at 0xFEFF0000, with bit 0 as its enable bit.
         EXPECT_EQ(board.pci_config32(0, 0x98), 0xFEFF0001u);
       }});

  // A request outside S3 resume is still used up, but it does not arm the pad.
  s.push_back({"RequestPending",
               BoardConfig::h_pch(),
               valid_with_request(),
               {},
               [](const Board& board, const BootResult&) {
                 expect_request_consumed(board);
                 expect_no_gpio(board);
                 expect_ec_ram_written(board);
               }});

  // Both PCH families must end with the same pad registers and values.
  for (const auto& [name, config] : {std::pair{"S3RequestPendingH", BoardConfig::h_pch()},
                                     std::pair{"S3RequestPendingLp", BoardConfig::lp_pch()}}) {
    s.push_back({name,
                 s3_with_gpio(config),
                 valid_with_request(),
                 {},
                 [](const Board& board, const BootResult&) {
                   expect_resume_notice_last(board);
                   expect_request_consumed(board);
                   expect_pad_70_armed(board, 0x00000101, 0x80000000);
                   EXPECT_EQ(board.pcr32(kSmiEnable70), 0x00400101u);
                   EXPECT_EQ(board.pcr32(kSmiStatus70), 0x80400000u);
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    // The counterpart of the case above: an S3 resume without the request bit sends the notice,
    // but neither asks for the boot mode nor touches the pad.
    config.s3_resume();
    s.push_back({"S3ResumeNoRequest",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   expect_resume_notice_last(board);
                   EXPECT_EQ(count(board.trace(),
                                   [](const Access& a) { return is_event(a, "GetBootMode"); }),
                             0u);
                   expect_no_gpio(board);
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = s3_with_gpio(BoardConfig::h_pch());
    // The bit is cleared before the service is called, so the request is spent even though the
    // failure keeps the pad from being armed. The EC RAM write goes ahead regardless.
    config.get_boot_mode_fails = 0x80000003;  // EFI_UNSUPPORTED
    s.push_back({"S3GetBootModeFails",
                 config,
                 valid_with_request(),
                 {},
                 [](const Board& board, const BootResult&) {
                   expect_request_consumed(board);
                   expect_no_gpio(board);
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = s3_with_gpio(BoardConfig::h_pch());
    config.lpc_device_id = 0xA14C;  // between two H IDs, but not one
    s.push_back(
        {"UnknownPch", config, valid_with_request(), {}, [](const Board& board, const BootResult&) {
           expect_request_consumed(board);
           expect_no_gpio(board);
           expect_ec_ram_written(board);
         }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.interrupts_enabled = false;
    s.push_back({"InterruptsOff",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   EXPECT_FALSE(board.interrupt_flag()) << "interrupts stay off";
                   // Counted over the whole boot, entry included.
                   EXPECT_EQ(count(board.trace(), [](const Access& a) { return a.reg == "sti"; }),
                             0u);
                   EXPECT_EQ(ec_ram_write_part(board),
                             guarded_ec_ram_write(0x1800, board.config().smi_en, false));
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    // Clearing bit 0 of 0x2 gives 0x2 again, so both the clearing write and the restoring write
    // carry the same value.
    config.smi_en = 0x00000002;
    s.push_back({"GlobalSmiAlreadyOff",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   // Cleared again, and restored with bit 0 still clear.
                   EXPECT_EQ(ec_ram_write_part(board), guarded_ec_ram_write(0x1800, 0x2, true));
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    config.ec.busy_polls = 3;
    s.push_back({"SlowEc",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   // The first byte finds the EC idle (one poll); every later
                   // byte sees three busy polls and the one that finds it
                   // empty: 0xB2, then 0x16 and the four bytes of the RAM write.
                   const auto reads = count(board.trace(), [](const Access& a) {
                     return a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
                   });
                   // 1 + 4 polls for the notice and 16 for the four RAM write bytes, 21 in total.
                   EXPECT_EQ(reads, 1u + 4u + 4u * 4u);
                   EXPECT_EQ(board.ec().resume_notices, (std::vector<std::uint8_t>{0x16}));
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    // The EC starts idle, so it takes one byte and then stays busy for good.
    config.ec.busy_polls = sim::kEcNever;
    s.push_back({"StuckEc",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   // The notice's command byte goes; its data byte waits in vain.
                   EXPECT_EQ(ec_bytes(entry_part(board.trace())),
                             (std::vector<std::uint8_t>{0xB2}));
                   expect_bounded_wait_gave_up(board, 0);
                   EXPECT_EQ(board.ec().ram[0x07F5], 0xFF) << "EC RAM untouched";
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    // The entry's wait uses up the bound and leaves two busy polls, so the callback's first wait
    // succeeds on its third poll. The EC is then busy past the bound again after 0x81, so the
    // check looks at the commands and not at the EC RAM.
    config.ec.busy_polls = EC_WAIT_POLL_LIMIT + 2;
    s.push_back({"EcOutlastsTheWait",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   // The module gives up on the notice's data byte; the EC
                   // is ready again for the RAM write's command byte, which
                   // makes it drop the notice. No breach: only an event.
                   const auto& commands = board.ec().commands;
                   ASSERT_EQ(commands.size(), 2u);
                   EXPECT_TRUE(commands[0].abandoned);
                   EXPECT_EQ(commands[1].command, 0x81);
                   ASSERT_EQ(board.events().size(), 1u);
                   EXPECT_EQ(board.events()[0].detail,
                             "EC command 0xB2 abandoned after 0 of 1 data bytes");
                   // The access just before the event's position must be the write of 0x81, which
                   // ties the dropped notice to the new command and not to the time-out.
                   EXPECT_EQ(board.trace()[board.events()[0].seq - 1].value, 0x81u);
                   EXPECT_TRUE(board.ec().resume_notices.empty());
                 }});
  }

  {
    BoardConfig config = s3_with_gpio(BoardConfig::h_pch());
    sim::BootPlan plan;
    plan.memory_installs = 2;
    s.push_back({"SecondCallback", config, valid_with_request(), plan,
                 [](const Board& board, const BootResult& result) {
                   EXPECT_EQ(result.callback_statuses.size(), 2u);
                   // The first callback clears the request bit, so the second finds none and does
                   // not ask again.
                   EXPECT_EQ(count(board.trace(),
                                   [](const Access& a) { return is_event(a, "GetBootMode"); }),
                             1u);
                   EXPECT_EQ(count(board.trace(), in_gpio), 4u) << "only the first arms the pad";
                   // Four bytes per callback, so 4 x 2 = 8.
                   EXPECT_EQ(board.ec().ram_write_bytes.size(), 8u) << "both write EC RAM";
                   expect_ec_ram_written(board);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.lpc_gen_io[0] = 0x001C0241;  // someone opened it already
    s.push_back({"IoWindowAlreadyOpen",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   EXPECT_EQ(count(board.trace(),
                                   [](const Access& a) {
                                     // The four I/O decode slots sit at offsets 0x84, 0x88, 0x8C
                                     // and 0x90; none of them may be written when a window already
                                     // covers the ports.
                                     return a.space == Space::Mem && a.dir == Dir::Write &&
                                            a.address >= 0xE00F8084u && a.address <= 0xE00F8090u;
                                   }),
                             0u);
                   expect_ec_ram_written(board);
                 }});
  }

  // Another owner's window whose base and length span 0x240-0x25F but which
  // decodes none of those ports: disabled, or starting off its own alignment
  // (0x220 with length 0x40 decodes 0x200-0x23F). The module leaves it and
  // opens a slot of its own.
  for (const auto& [name, window] :
       {std::pair{"IoWindowDisabled", 0x001C0240u}, std::pair{"IoWindowMisaligned", 0x003C0221u}}) {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    // 0x001C0240 has the right base and mask but a clear enable bit. 0x003C0221 is enabled, but
    // its base is not a multiple of its length.
    config.lpc_gen_io[0] = window;
    s.push_back({name,
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   EXPECT_EQ(board.pci_config32(0, 0x84), board.config().lpc_gen_io[0])
                       << "the other owner's window is left as it was";
                   EXPECT_EQ(board.pci_config32(0, 0x88), 0x001C0241u);
                   // The mirrors start at 0xFDEF2730 and step by 4 like the slots, so slot 1 at
                   // 0x88 pairs with 0xFDEF2734.
                   EXPECT_EQ(board.pcr32(0xFDEF2734), 0x001C0241u) << "with its mirror";
                   EXPECT_EQ(board.board_ctl_reg(0x0F, 0x30) & 1, 1);
                   expect_resume_notice_last(board);
                   expect_ec_ram_written(board);
                   EXPECT_EQ(ec_ram_write_part(board),
                             guarded_ec_ram_write(0x1800, board.config().smi_en, true));
                 }});
  }

  // A refused I/O window changes nothing later in board setup.
  {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    // These decode 0x60-0x67, 0x100-0x10F, 0x300-0x3FF and 0x800-0x803, so no slot is free and
    // none covers 0x240-0x25F.
    config.lpc_gen_io = {0x00040061, 0x000C0101, 0x00FC0301, 0x00000801};
    s.push_back({"AllIoSlotsTaken",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   for (unsigned i = 0; i < 4; ++i)
                     EXPECT_EQ(board.pci_config32(0, 0x84 + 4 * i), board.config().lpc_gen_io[i]);
                   // The memory window has its own register, so full I/O slots do not hold it
                   // back.
                   EXPECT_EQ(board.pci_config32(0, 0x98), 0xFEFF0001u) << "the memory window opens";
                   expect_board_setup_went_on(board);
                   expect_bounded_wait_gave_up(board, 0);
                 }});
  }

  {
    BoardConfig config = BoardConfig::h_pch();
    config.s3_resume();
    config.dmi_locked = true;
    s.push_back({"DmiLocked",
                 config,
                 CmosContents::valid_defaults(),
                 {},
                 [](const Board& board, const BootResult&) {
                   // With the lock set, both bridge registers must keep their starting value of 0.
                   EXPECT_EQ(board.pci_config32(0, 0x84), 0u) << "no window opens";
                   EXPECT_EQ(board.pci_config32(0, 0x98), 0u);
                   expect_board_setup_went_on(board);
                   expect_bounded_wait_gave_up(board, 0);
                 }});
  }

  return s;
}

}  // namespace

const std::vector<Scenario>& whole_boot_scenarios() {
  // Built on the first call and kept for the rest of the program, so references to its entries
  // stay valid.
  static const std::vector<Scenario> scenarios = build();
  return scenarios;
}

void check_every_boot(const Board& board, const BootResult& result) {
  EXPECT_TRUE(result.ok()) << (result.faults.empty() ? "" : result.faults.front());
  EXPECT_EQ(result.entry_status, 0u);
  // A plan that never installs memory would fail here, so such plans do not belong in this table.
  EXPECT_FALSE(result.callback_statuses.empty()) << "the callback ran";
  for (std::uint32_t status : result.callback_statuses) EXPECT_EQ(status, 0u);
  // Events are not breaches: an abandoned EC command, as in EcOutlastsTheWait, does not fail here.
  for (const sim::Breach& b : board.breaches())
    ADD_FAILURE() << "breach at #" << b.seq << ": " << b.kind << ": " << b.detail;
}

// Stops before the event that marks the return; if the event is absent, it gives the whole trace.
// The result is a copy, so positions and iterators belong to that copy and must not be mixed with
// those of another call.
Trace entry_part(const Trace& trace) {
  auto end = std::find_if(trace.begin(), trace.end(),
                          [](const Access& a) { return is_event(a, "entry point returned"); });
  return Trace(trace.begin(), end);
}

// Begins with the return event itself and runs to the end, so it holds every callback of the boot.
// Without the event it is empty, which makes the counts taken on it 0.
Trace callback_part(const Trace& trace) {
  auto start = std::find_if(trace.begin(), trace.end(),
                            [](const Access& a) { return is_event(a, "entry point returned"); });
  return Trace(start, trace.end());
}

}  // namespace tarvik::test
