// The memory-installed callback in one boot of the host build: what the
// request bit and the boot mode decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Board.h"
#include "Executor.h"
#include "Scenarios.h"

namespace tarvik::test {
namespace {

using sim::Access;
using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

constexpr std::uint32_t kSmiEnable70 = 0xFDAE01A0;
constexpr std::uint32_t kSmiStatus70 = 0xFDAE0180;

bool in_gpio(const Access& a) {
  return a.space == sim::Space::Mem && a.address >= 0xFDAC0000u && a.address <= 0xFDAFFFFFu;
}
bool is_cmos_data_write(const Access& a) {
  return a.space == sim::Space::Io && a.dir == sim::Dir::Write && a.address == 0x73;
}
bool is_boot_mode_query(const Access& a) { return a.reg == "GetBootMode"; }

std::size_t count(const sim::Trace& trace, bool (*predicate)(const Access&)) {
  return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), predicate));
}

// A resume from S3 on which the pad's registers hold other bits, so that
// only the boot mode and the request bit decide.
BoardConfig resume_board(std::uint32_t boot_mode) {
  BoardConfig config = BoardConfig::h_pch();
  config.s3_resume();
  config.boot_mode = boot_mode;
  config.pcr_init[kSmiEnable70] = 0x00000101;
  config.pcr_init[kSmiStatus70] = 0x80000000;
  return config;
}

CmosContents with_request_byte(std::uint8_t byte) {
  CmosContents cmos = CmosContents::valid_defaults();
  cmos.bytes[0xF1] = byte;
  return cmos;
}

class CallbackBootMode : public ::testing::TestWithParam<std::uint32_t> {};

// Only BOOT_ON_S3_RESUME arms the pad; every mode consumes the request and
// ends in the EC RAM write.
TEST_P(CallbackBootMode, ArmsPadOnlyOnS3) {
  const std::uint32_t mode = GetParam();
  const bool arms = mode == 0x11;
  Board board(resume_board(mode), with_request_byte(0x01));
  check_every_boot(board, sim::make_native_executor()->boot(board, {}));
  const sim::Trace callback = callback_part(board.trace());

  EXPECT_EQ(board.cmos().bytes[0xF1], 0x00) << "the request is consumed";
  EXPECT_EQ(count(callback, is_boot_mode_query), 1u);
  EXPECT_EQ(count(callback, in_gpio), arms ? 4u : 0u);
  EXPECT_EQ(board.pcr32(kSmiEnable70), arms ? 0x00400101u : 0x00000101u);
  EXPECT_EQ(board.pcr32(kSmiStatus70), arms ? 0x80400000u : 0x80000000u);
  EXPECT_EQ(board.ec().ram[0x07F5], 0x00);
  EXPECT_EQ(board.ec().ram_write_bytes.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CallbackBootMode,
                         ::testing::Values(0x00u, 0x01u, 0x10u, 0x11u, 0x12u, 0x20u, 0xFFFFFFFFu),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "mode_0x%X", info.param);
                           return std::string(name);
                         });

class CallbackRequest : public ::testing::TestWithParam<std::uint8_t> {};

// Bit 0 of CMOS byte 0xF1 is the request; the other bits are not. With the
// bit clear the callback reads the byte and writes no CMOS at all, asks for
// no boot mode and touches no GPIO register; set, it writes the byte once
// with bit 0 alone cleared.
TEST_P(CallbackRequest, OnlyBit0IsTheRequest) {
  const std::uint8_t byte = GetParam();
  const bool pending = (byte & 1) != 0;
  Board board(resume_board(0x11), with_request_byte(byte));
  check_every_boot(board, sim::make_native_executor()->boot(board, {}));
  const sim::Trace callback = callback_part(board.trace());

  EXPECT_EQ(count(callback, is_cmos_data_write), pending ? 1u : 0u);
  EXPECT_EQ(board.cmos().bytes[0xF1], byte & 0xFE);
  EXPECT_EQ(count(callback, is_boot_mode_query), pending ? 1u : 0u);
  EXPECT_EQ(count(callback, in_gpio), pending ? 4u : 0u);
  EXPECT_EQ(board.ec().ram[0x07F5], 0x00) << "EC RAM is written either way";
}

INSTANTIATE_TEST_SUITE_P(Byte, CallbackRequest, ::testing::Values(0x00, 0xFE, 0x01, 0xFF),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "0xF1_is_0x%02X", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace tarvik::test
