// Which of a boot's accesses go out on the LPC bus, and as which cycles:
// what the PCH keeps never reaches LPC, and wider I/O is split into bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "BootCycles.h"
#include "lpc/CycleList.h"

namespace tarvik::lpcwave {
namespace {

using sim::Dir;
using sim::Space;

// Builds one captured access by hand, lets lpc_cycles split it and renders each result with
// describe, so the expectations compare plain text in bus order. An empty list means that the
// access put nothing on LPC.
std::vector<std::string> cycles_of(Space space, Dir dir, unsigned width, std::uint32_t address,
                                   std::uint32_t value) {
  capture::CaptureAccess a;
  a.space = space;
  a.dir = dir;
  a.width = static_cast<std::uint8_t>(width);
  a.address = address;
  a.value = value;
  std::vector<std::string> out;
  for (const lpc::Cycle& c : lpc_cycles(a)) out.push_back(lpc::describe(c));
  return out;
}

TEST(BootLpcCycles, OnlyLpcDevicesSeeCyclesOneByteEach) {
  using testing::ElementsAre;
  using testing::IsEmpty;
  EXPECT_THAT(cycles_of(Space::Io, Dir::Write, 8, 0xED, 0x00), ElementsAre("io write 0x00ED 0x00"));
  // The low byte goes to the lowest port: 0xA1B2 at 0x25C becomes 0xB2 there and 0xA1 at 0x25D.
  EXPECT_THAT(cycles_of(Space::Io, Dir::Read, 16, 0x25C, 0xA1B2),
              ElementsAre("io read 0x025C 0xB2", "io read 0x025D 0xA1"));
  // A 32-bit read across the board controller's last ports: the bytes past
  // the window are the PCH's own.
  EXPECT_THAT(cycles_of(Space::Io, Dir::Read, 32, 0x25E, 0x44332211),
              ElementsAre("io read 0x025E 0x11", "io read 0x025F 0x22"));
  // Memory accesses split the same way, lowest byte first: 0x04030201 gives 0x01 at the base and
  // 0x04 three bytes up.
  EXPECT_THAT(cycles_of(Space::Mem, Dir::Write, 32, 0xFEFF0010, 0x04030201),
              ElementsAre("memory write 0xFEFF0010 0x01", "memory write 0xFEFF0011 0x02",
                          "memory write 0xFEFF0012 0x03", "memory write 0xFEFF0013 0x04"));
  // CMOS, PCI configuration, the PM block, the PCR space: inside the PCH.
  EXPECT_THAT(cycles_of(Space::Io, Dir::Write, 8, 0x70, 0x0E), IsEmpty());
  EXPECT_THAT(cycles_of(Space::Io, Dir::Write, 32, 0xCF8, 0x8000F8A4), IsEmpty());
  EXPECT_THAT(cycles_of(Space::Io, Dir::Read, 16, 0x1800, 0x0001), IsEmpty());
  EXPECT_THAT(cycles_of(Space::Mem, Dir::Read, 32, 0xFDEF2234, 0), IsEmpty());
  // An event has no width and is no bus access, so it must yield no cycle either.
  EXPECT_THAT(cycles_of(Space::Pei, Dir::Event, 0, 0, 0), IsEmpty());
}

// Runs the simulator once and reads its output twice, first for the summary's counters and then
// through read_boot_cycles. The two counts must agree.
TEST(BootLpcCycles, StuckEcPollsOnTheBusAsTheBoardCounts) {
  // The process ID keeps test processes that run at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("lpc-boot-" + std::to_string(::getpid()) + ".jsonl");
  // The redirection needs a shell, which std::system provides.
  const std::string cmd =
      std::string(TARVIK_SIM_BINARY) + " boot --ec stuck --format json > " + path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  nlohmann::json summary;
  {
    // The inner scope closes this stream before the file is opened again and then removed.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["type"] == "summary") summary = j;
    }
  }
  std::vector<lpc::WaveItem> items;
  std::string error;
  ASSERT_TRUE(read_boot_cycles(path.string(), items, error)) << error;
  std::filesystem::remove(path);
  std::uint64_t status_reads = 0, command_writes = 0, delays = 0;
  for (const auto& i : items) {
    const lpc::Cycle& c = i.cycle;
    // This boot is expected to cause I/O cycles only; a memory cycle fails the test here.
    ASSERT_EQ(c.kind, lpc::CycleKind::Io) << lpc::describe(c);
    // Port 0x25D serves two purposes, told apart by direction: reads fetch the status and writes
    // carry a command.
    if (c.address == 0x25D && c.dir == lpc::Direction::Read) ++status_reads;
    if (c.address == 0x25D && c.dir == lpc::Direction::Write) ++command_writes;
    if (c.address == 0xED) ++delays;
  }
  EXPECT_EQ(status_reads, summary["ec"]["status_reads"].get<std::uint64_t>());
  EXPECT_EQ(command_writes, summary["ec"]["commands"].size());
  // The summary is not consulted for delays, so the test asks only that some reached the bus.
  EXPECT_GT(delays, 0u);
}

}  // namespace
}  // namespace tarvik::lpcwave
