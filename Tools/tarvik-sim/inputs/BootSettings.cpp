// The PCH, EC, LPC slot and runs-from values as a user writes them, and
// the board configuration and executor a boot's settings make.
#include "inputs/BootSettings.h"

#include <cstdio>
#include <filesystem>

#include "BoardProfiles.h"
#include "inputs/Files.h"

namespace tarvik::inputs {
namespace {

// The IDs that the short names "h" and "lp" stand for in parse_pch.
constexpr std::uint16_t kDefaultH = 0xA143;
constexpr std::uint16_t kDefaultLp = 0x9D48;

// A Parsed without a value, carrying only the message; success is returned as a value with an
// empty error.
template <typename T>
Parsed<T> fail(std::string what) {
  return {std::nullopt, {std::move(what)}};
}

// 0xA14C lies inside the range but is left out because it is kUnknownPchId: a board set to
// "unknown" must not be named H.
bool is_h_id(std::uint16_t id) { return id >= 0xA140 && id <= 0xA150 && id != 0xA14C; }

// The LP IDs have gaps, so they are listed one by one; 0x9D44, for instance, is not LP.
bool is_lp_id(std::uint16_t id) {
  switch (id) {
    case 0x9D40:
    case 0x9D41:
    case 0x9D42:
    case 0x9D43:
    case 0x9D46:
    case 0x9D48:
      return true;
    default:
      return false;
  }
}

}  // namespace

Parsed<std::uint16_t> parse_pch(std::string_view text) {
  if (text == "h") return {kDefaultH, {}};
  if (text == "lp") return {kDefaultLp, {}};
  if (text == "unknown") return {kUnknownPchId, {}};
  // Any ID the rule admits is taken, including one that neither is_h_id nor is_lp_id knows;
  // pch_variant_name then calls it unknown.
  auto id = parse_number(text, kDeviceIdRule);
  if (id) return {static_cast<std::uint16_t>(*id.value), {}};
  // A number out of range says so; anything else was no number at all.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9' &&
      id.error.what.find("too") != std::string::npos) {
    // This relies on parse_number's wording: its range messages are recognised by the word "too".
    // Rewording them would send such numbers to the general message below.
    return fail<std::uint16_t>(id.error.what);
  }
  std::string what = "PCH '";
  what += text;
  return fail<std::uint16_t>(what + "' is none of h, lp, unknown or a device ID such as 0xA143");
}

Parsed<unsigned> parse_ec(std::string_view text) {
  // The result is a count of busy polls: 0 for "ok", N for "slow:N", and the special value
  // kEcNever for "stuck".
  if (text == "ok") return {0u, {}};
  if (text == "stuck") return {sim::kEcNever, {}};
  std::string what = "EC behaviour '";
  what += text;
  if (text.starts_with("slow:")) {
    // Skips the five characters of "slow:", so "slow:20" parses "20".
    auto polls = parse_number(text.substr(5), kEcPollsRule);
    if (polls) return {static_cast<unsigned>(*polls.value), {}};
    what += "': ";
    return fail<unsigned>(what + polls.error.what);
  }
  what += "' is none of ok, slow:N (N from ";
  what += range_text(kEcPollsRule);
  return fail<unsigned>(what + ") or stuck");
}

Parsed<std::pair<unsigned, std::uint32_t>> parse_lpc_slot(std::string_view text) {
  using Slot = std::pair<unsigned, std::uint32_t>;
  std::string what = "LPC slot '";
  what += text;
  // Splits at the first '='. "2=0x001C0241" gives slot 2 and the value 0x001C0241; a second '='
  // would land in the value and be left to parse_number.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    what += "' is not N=VALUE (N from ";
    what += range_text(kLpcSlotRule);
    return fail<Slot>(what + ", VALUE a 32-bit register such as 0x001C0241)");
  }
  auto slot = parse_number(text.substr(0, eq), kLpcSlotRule);
  if (!slot) return fail<Slot>(what + "': " + slot.error.what);
  auto value = parse_number(text.substr(eq + 1), kWord32Rule);
  if (!value) return fail<Slot>(what + "': " + value.error.what);
  return {Slot{static_cast<unsigned>(*slot.value), static_cast<std::uint32_t>(*value.value)}, {}};
}

// Built in layers, where a later one overwrites an earlier one: the profile, the board's settings,
// the S3 resume state, then the individual registers. Of the boot variant only s3 and cut_after
// are used here.
Parsed<sim::BoardConfig> make_board_config(const BoardSettings& board, const BootVariant& boot) {
  std::optional<sim::BoardConfig> profile = sim::board_profile(board.profile);
  if (!profile) {
    std::string names;
    for (const auto& name : sim::board_profile_names()) names += (names.empty() ? "" : ", ") + name;
    return fail<sim::BoardConfig>("board '" + board.profile + "' is not one of " + names);
  }
  sim::BoardConfig config = *profile;
  // Optional settings replace the profile's value only when present. The plain ones below, such as
  // busy_polls and dmi_locked, always replace it.
  if (board.pch_id) config.lpc_device_id = *board.pch_id;
  config.ec.busy_polls = board.ec_busy_polls;
  config.dmi_locked = board.dmi_locked;
  for (unsigned i = 0; i < 4; ++i) {
    if (board.lpc_slots[i]) config.lpc_gen_io[i] = *board.lpc_slots[i];
  }
  // EFI_DEVICE_ERROR and EFI_OUT_OF_RESOURCES: what a Foundation in trouble
  // would plausibly answer.
  if (board.boot_mode_fails) config.get_boot_mode_fails = 0x80000007u;
  if (board.notify_fails) config.notify_ppi_fails = 0x80000009u;
  config.interrupts_enabled = board.interrupts_on;
  // Comes before the registers, so that a value given explicitly has the last word over what
  // s3_resume sets.
  if (boot.s3) config.s3_resume();
  const BoardRegisters& r = board.registers;
  if (r.lpc_reg_a4) config.lpc_reg_a4 = *r.lpc_reg_a4;
  if (r.lpc_gen_mem) config.lpc_gen_mem = *r.lpc_gen_mem;
  if (r.acpi_base_reg) config.acpi_base_reg = *r.acpi_base_reg;
  if (r.pm1_sts) config.pm1_sts = *r.pm1_sts;
  if (r.pm1_cnt) config.pm1_cnt = *r.pm1_cnt;
  if (r.smi_en) config.smi_en = *r.smi_en;
  // Merged entry by entry: the same address replaces the profile's value, and its other entries
  // stay.
  for (const auto& [address, value] : r.pcr) config.pcr_init[address] = value;
  for (const auto& [key, value] : r.board_ctl) config.board_ctl_init[key] = value;
  if (r.ec_stuck_after) config.ec.stuck_after_bytes = *r.ec_stuck_after;
  if (r.ec_status_bits) config.ec.status_other_bits = *r.ec_status_bits;
  if (r.boot_mode) config.boot_mode = *r.boot_mode;
  config.cut_after = boot.cut_after;
  return {std::move(config), {}};
}

Parsed<sim::RunsFrom> parse_runs_from(std::string_view text) {
  if (auto where = sim::parse_runs_from(text)) return {*where, {}};
  std::string what = "where the module runs, '";
  what += text;
  return fail<sim::RunsFrom>(what + "', is none of flash, ram or moved");
}

Parsed<sim::RunsFrom> runs_from_on(const BoardSettings& board, const sim::Executor& executor) {
  // An explicit setting is never swapped for another one: it is either honoured or an error. Only
  // the profile's way may fall back to something else.
  if (board.runs_from) {
    if (executor.can_run_from(*board.runs_from)) return {*board.runs_from, {}};
    std::string what = "the ";
    ((what += executor.name()) += " executor cannot run the module from ") +=
        sim::to_string(*board.runs_from);
    return fail<sim::RunsFrom>(what +
                               ": the host build keeps its stores, so it stands for ram only");
  }
  const sim::RunsFrom own = sim::board_profile_runs_from(board.profile);
  if (executor.can_run_from(own)) return {own, {}};
  // Takes the first way in kAllRunsFrom's order that the executor can model, so that order decides
  // when there are several.
  for (sim::RunsFrom where : sim::kAllRunsFrom) {
    if (executor.can_run_from(where)) return {where, {}};
  }
  return fail<sim::RunsFrom>("the " + executor.name() + " executor runs the module nowhere");
}

// ORs the bit in so that the other seven keep their values: 0x40 becomes 0x41.
void set_request_bit(sim::CmosContents& cmos) { cmos.bytes[0xF1] |= 0x01; }

std::unique_ptr<sim::Executor> make_executor(const ExecutorChoice& choice, std::string& error) {
  // The native executor needs no image, so image_path is not even looked at.
  if (choice.kind == ExecutorKind::Native) return sim::make_native_executor();
  // Checked up front so that a bad path gives a message here and a null result; `error` is written
  // only in that case.
  const std::string why = check_input_file(choice.image_path, kImageFileCap);
  if (!why.empty()) {
    error = "the module image " + choice.image_path + ": " + why;
    // Only the build's own image is one that building would make.
    if (choice.image_path == TARVIK_IMAGE_PATH && why == "does not exist") {
      // The hint appears only if check_input_file's text is exactly "does not exist", so that
      // wording must stay the same in both places. The build directory is taken to be the parent
      // of the image directory.
      const auto build_dir = std::filesystem::path(TARVIK_IMAGE_DIR).parent_path();
      error += "\n  build it with: cmake --build " + build_dir.string() +
               " --target tarvik_image\n  or boot the host build instead: --executor native";
    }
    return nullptr;
  }
  sim::ImageOptions options;
  options.path = choice.image_path;
  return sim::make_image_executor(options);
}

std::string_view pch_variant_name(std::uint16_t device_id) {
  if (is_h_id(device_id)) return "H";
  if (is_lp_id(device_id)) return "LP";
  return "unknown";
}

std::string status_name(std::uint32_t status) {
  switch (status) {
    case 0x00000000u:
      return "EFI_SUCCESS";
    case 0x80000002u:
      return "EFI_INVALID_PARAMETER";
    case 0x80000003u:
      return "EFI_UNSUPPORTED";
    case 0x80000007u:
      return "EFI_DEVICE_ERROR";
    case 0x80000009u:
      return "EFI_OUT_OF_RESOURCES";
    case 0x80000012u:
      return "EFI_TIMEOUT";
    default: {
      // "0x", eight digits and the terminator take 11 bytes, so 16 are enough for any 32-bit
      // status.
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", status);
      return text;
    }
  }
}

}  // namespace tarvik::inputs
