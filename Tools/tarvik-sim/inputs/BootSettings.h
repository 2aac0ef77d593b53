// What one boot on the simulated board is made of, as the command line and
// scenario files describe it, and how it becomes a board and an executor.
#ifndef TARVIK_INPUTS_BOOT_SETTINGS_H_
#define TARVIK_INPUTS_BOOT_SETTINGS_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BoardConfig.h"
#include "Executor.h"
#include "inputs/Numbers.h"

namespace tarvik::inputs {

// The device ID that "unknown" selects: one the module does not list.
inline constexpr std::uint16_t kUnknownPchId = 0xA14C;

// Power-on values that replace the profile's: what a captured boot showed
// of a real board (tarvik-sim check --emit-board writes them).
struct BoardRegisters {
  std::optional<std::uint16_t> lpc_reg_a4;
  std::optional<std::uint32_t> lpc_gen_mem;
  std::optional<std::uint32_t> acpi_base_reg;
  std::optional<std::uint16_t> pm1_sts;
  std::optional<std::uint16_t> pm1_cnt;
  std::optional<std::uint32_t> smi_en;
  std::map<std::uint32_t, std::uint32_t> pcr;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> board_ctl;
  std::optional<unsigned> ec_stuck_after;  // bytes the EC takes before it hangs
  std::optional<std::uint8_t> ec_status_bits;
  std::optional<std::uint32_t> boot_mode;
};

// The board's settings before power-on; shared by every boot of a scenario.
struct BoardSettings {
  std::string profile = "default";
  std::optional<std::uint16_t> pch_id;
  unsigned ec_busy_polls = 0;  // kEcNever: stuck
  bool dmi_locked = false;
  std::array<std::optional<std::uint32_t>, 4> lpc_slots{};
  bool boot_mode_fails = false;
  bool notify_fails = false;
  bool interrupts_on = true;
  // Where the firmware runs the module; none: as the profile's firmware does.
  std::optional<sim::RunsFrom> runs_from;
  BoardRegisters registers;
};

// What differs from one boot to the next.
struct BootVariant {
  bool s3 = false;
  bool request = false;
  std::optional<std::uint64_t> cut_after;
  unsigned memory_installs = 1;
};

// "h", "lp", "unknown" or a 16-bit device ID.
Parsed<std::uint16_t> parse_pch(std::string_view text);
// "ok", "slow:N" or "stuck": the status reads with the input buffer full
// after each byte.
Parsed<unsigned> parse_ec(std::string_view text);
// "N=VALUE" with N from 0 to 3 and a 32-bit VALUE.
Parsed<std::pair<unsigned, std::uint32_t>> parse_lpc_slot(std::string_view text);

// The board for one boot; fails only on an unknown profile name.
Parsed<sim::BoardConfig> make_board_config(const BoardSettings& board, const BootVariant& boot);

// Where the module runs on `board` under `executor`: the board's setting,
// else the profile's way when the executor can model it, else the one way the
// executor has (the host build: RAM). An error when the setting names a way
// the executor cannot model.
Parsed<sim::RunsFrom> runs_from_on(const BoardSettings& board, const sim::Executor& executor);
// "flash", "ram" or "moved".
Parsed<sim::RunsFrom> parse_runs_from(std::string_view text);

// The request bit lives in byte 0xF1, bit 0.
void set_request_bit(sim::CmosContents& cmos);

enum class ExecutorKind { Image, Native };

struct ExecutorChoice {
  ExecutorKind kind = ExecutorKind::Image;
  std::string image_path = TARVIK_IMAGE_PATH;
};

// Null with a message (and a line on how to build it) when the image is
// missing.
std::unique_ptr<sim::Executor> make_executor(const ExecutorChoice& choice, std::string& error);

std::string_view pch_variant_name(std::uint16_t device_id);
std::string status_name(std::uint32_t status);

}  // namespace tarvik::inputs

#endif  // TARVIK_INPUTS_BOOT_SETTINGS_H_
