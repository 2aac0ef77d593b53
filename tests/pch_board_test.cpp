// The simulated chipset that the PCH tests rely on: configuration space
// through both paths, the private configuration window, and LPC decode.
#include <gtest/gtest.h>

#include "Board.h"

namespace tarvik::sim {
namespace {

// The ACPI base register carries bits outside the address, and the private register holds four
// different bytes, so a read at a wrong offset or width shows as a wrong value.
BoardConfig chipset() {
  BoardConfig config = BoardConfig::h_pch();
  config.lpc_device_id = 0x9D48;
  config.acpi_base_reg = 0xABCD1805;
  config.pcr_init[0xFDAE01A0] = 0x44332211;
  return config;
}

TEST(SimulatedChipset, ConfigSameThroughBothPaths) {
  Board board(chipset(), CmosContents::blank());
  struct Case {
    std::uint32_t cf8;  // mechanism #1 address
    std::uint32_t ecam;
    unsigned byte, width;
    std::uint32_t value;
  };
  // Both addresses in a row name the same register: 0x8000FA40 is bus 0, device 31, function 2,
  // offset 0x40, which in the memory window is 0xE0000000 + (31 << 15) + (2 << 12) + 0x40 =
  // 0xE00FA040. Absent functions read as all ones, cut to the width.
  const Case cases[] = {
      {0x8000F800, 0xE00F8000, 2, 16, 0x9D48},      // LPC device ID
      {0x8000F800, 0xE00F8000, 0, 32, 0x9D488086},  // vendor and device
      {0x8000FA40, 0xE00FA040, 0, 32, 0xABCD1805},  // ACPI base with its noise
      {0x8000FA40, 0xE00FA040, 1, 8, 0x18},        {0x8000FA40, 0xE00FA040, 2, 16, 0xABCD},
      {0x8000F900, 0xE00F9000, 0, 32, 0xFFFFFFFF},  // function 1 is absent
      {0x8001F800, 0xE01F8000, 2, 16, 0xFFFF},      // bus 1
      {0x8000F000, 0xE00F0000, 0, 8, 0xFF},         // device 30
  };
  for (const Case& c : cases) {
    board.io_write(0xCF8, 32, c.cf8);
    // The address port selects a dword, so the data port picks the byte within it: byte 2 is read
    // at 0xCFE.
    EXPECT_EQ(board.io_read(static_cast<std::uint16_t>(0xCFC + c.byte), c.width), c.value)
        << std::hex << c.cf8 << "+" << c.byte;
    EXPECT_EQ(board.mem_read(c.ecam + c.byte, c.width), c.value) << std::hex << c.ecam;
  }
  EXPECT_EQ(board.mem_read(0xEFFFFFFC, 32), 0xFFFFFFFFu) << "bus 255 is still in the range";
  // Four bytes from offset 0xFFE would run on into function 1's page.
  EXPECT_EQ(board.mem_read(0xE00F8FFE, 32), 0xFFFFFFFFu) << "a read past the 4 KiB end";
}

TEST(SimulatedChipset, IdReadOnlyOthersPlain) {
  Board board(chipset(), CmosContents::blank());
  board.mem_write(0xE00F8000, 32, 0x12345678);
  board.mem_write(0xE00F8088, 32, 0x001C0241);
  EXPECT_EQ(board.pci_config32(0, 0x00), 0x9D488086u);
  EXPECT_EQ(board.pci_config32(0, 0x88), 0x001C0241u);
  // Only address bits count: 0xABCD1805 loses its upper half and its low three bits, leaving
  // 0x1800.
  EXPECT_EQ(board.acpi_base(), 0x1800);
}

TEST(SimulatedChipset, PcrWindowIsPlainRegisters) {
  BoardConfig config = chipset();
  config.dmi_locked = true;
  Board board(config, CmosContents::blank());
  EXPECT_EQ(board.mem_read(0xFDAE01A0, 32), 0x44332211u);
  EXPECT_EQ(board.mem_read(0xFDAE01A2, 16), 0x4433u);
  EXPECT_EQ(board.mem_read(0xFDAF01A0, 32), 0u) << "another port id has its own file";
  EXPECT_EQ(board.mem_read(0xFDEF2234, 32), 0x80000000u);
  board.mem_write(0xFDEF2740, 32, 0xFEFF0001);
  EXPECT_EQ(board.pcr32(0xFDEF2740), 0xFEFF0001u);
  // Of these three reads the two 32-bit ones are counted and the byte read is not.
  board.mem_read(0xFDC73418, 32);
  board.mem_read(0xFDC73418, 32);
  board.mem_read(0xFDC73418, 8);
  EXPECT_EQ(board.pcr_trailing_reads(), 2u);
}

// The mask ignores the address bits it sets, so a window decodes the
// mask-aligned block around its base; disabled windows decode nothing.
TEST(SimulatedChipset, GenericIoWindowsDecodeByBaseAndMask) {
  struct Case {
    std::uint32_t reg;
    std::uint16_t first, last;  // decoded ports
  };
  // Bit 0 enables a window. In 0x001C0251 the mask bits 0x1C and the two lowest address bits are
  // ignored, so base 0x250 falls back to 0x240 and 32 ports decode, up to 0x25F.
  const Case cases[] = {
      {0x001C0241, 0x240, 0x25F}, {0x000C0251, 0x250, 0x25F}, {0x001C0251, 0x240, 0x25F},
      {0x00000401, 0x400, 0x403}, {0x00FC0401, 0x400, 0x4FF},
  };
  for (const Case& c : cases) {
    BoardConfig config = chipset();
    config.lpc_gen_io = {0, 0, c.reg, 0};
    Board board(config, CmosContents::blank());
    // The sweep goes past both ends of each window, so an edge that is off by one port fails.
    for (std::uint32_t port = 0x100; port < 0x600; ++port) {
      const bool inside = port >= c.first && port <= c.last;
      EXPECT_EQ(board.lpc_decodes_io(static_cast<std::uint16_t>(port)), inside)
          << std::hex << c.reg << " port " << port;
    }
    // Clears the enable bit alone; base and mask stay, yet the first port must no longer decode.
    config.lpc_gen_io = {0, 0, c.reg & ~1u, 0};
    Board disabled(config, CmosContents::blank());
    EXPECT_FALSE(disabled.lpc_decodes_io(c.first)) << std::hex << c.reg;
  }
}

}  // namespace
}  // namespace tarvik::sim
