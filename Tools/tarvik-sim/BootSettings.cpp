/*
 * Turns textual options into typed settings and combines them into the configuration of one
 * simulated boot. The parsers and make_board_config return a Parsed that holds either a value or a
 * message for the user, so bad input is reported without an exception. make_board_config layers a
 * named profile, the general board settings, the S3 preset and single register values, in that
 * order, and later layers win. make_executor then picks native code or a built module image to
 * run, and the naming helpers turn device IDs and status codes into text.
 */
#include "BootSettings.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "BoardProfiles.h"

namespace tarvik::cli {
namespace {

constexpr std::uint16_t kDefaultH = 0xA143;
constexpr std::uint16_t kDefaultLp = 0x9D48;

template <typename T>
Parsed<T> fail(std::string what) {
  return {std::nullopt, {std::move(what)}};
}

bool is_h_id(std::uint16_t id) { return id >= 0xA140 && id <= 0xA150 && id != 0xA14C; }

// The accepted IDs have gaps: 0x9D44, 0x9D45 and 0x9D47 fall through to false.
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

// Accepts decimal, or hex after 0x or 0X; a leading zero alone does not change the base, so "010"
// is 10. The limit max is inclusive.
Parsed<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" keeps its prefix and base 10; the conversion then stops at the x and the text is
  // rejected.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  // The whole text must be consumed, so "12k" fails here. A value too big for 64 bits also ends
  // here, through ec, and not in the max check below.
  if (digits.empty() || ec != std::errc{} || ptr != end) {
    return fail<std::uint64_t>("'" + std::string(text) + "' is not a number");
  }
  if (value > max) {
    return fail<std::uint64_t>("'" + std::string(text) + "' is larger than " + std::to_string(max));
  }
  return {value, {}};
}

Parsed<std::uint16_t> parse_pch(std::string_view text) {
  if (text == "h") return {kDefaultH, {}};
  if (text == "lp") return {kDefaultLp, {}};
  if (text == "unknown") return {kUnknownPchId, {}};
  auto id = parse_number(text, 0xFFFF);
  // A numeric ID must be written with a lowercase 0x, although parse_number alone would also take
  // 41283 or 0XA143. Any 16-bit ID passes, whether or not pch_variant_name knows it.
  if (!id || !text.starts_with("0x")) {
    return fail<std::uint16_t>("PCH '" + std::string(text) +
                               "' is none of h, lp, unknown or a device ID like 0xA143");
  }
  return {static_cast<std::uint16_t>(*id.value), {}};
}

Parsed<unsigned> parse_ec(std::string_view text) {
  if (text == "ok") return {0u, {}};
  if (text == "stuck") return {sim::kEcNever, {}};
  if (text.starts_with("slow:")) {
    auto polls = parse_number(text.substr(5), 1'000'000);
    // Zero is refused because it would equal the result of "ok".
    if (polls && *polls.value > 0) return {static_cast<unsigned>(*polls.value), {}};
  }
  return fail<unsigned>("EC behaviour '" + std::string(text) +
                        "' is none of ok, slow:N (N from 1 to 1000000) or stuck");
}

Parsed<std::pair<unsigned, std::uint32_t>> parse_lpc_slot(std::string_view text) {
  using Slot = std::pair<unsigned, std::uint32_t>;
  // Splits at the first equals sign: "2=0x10" gives slot 2 and value 16. A missing half or a
  // second equals sign makes parse_number fail.
  const auto eq = text.find('=');
  if (eq != std::string_view::npos) {
    auto slot = parse_number(text.substr(0, eq), 3);
    auto value = parse_number(text.substr(eq + 1), 0xFFFFFFFF);
    if (slot && value) {
      return {Slot{static_cast<unsigned>(*slot.value), static_cast<std::uint32_t>(*value.value)},
              {}};
    }
  }
  return fail<Slot>("LPC slot '" + std::string(text) +
                    "' is not N=0xVALUE with N from 0 to 3 and a 32-bit value");
}

Parsed<sim::BoardConfig> make_board_config(const BoardSettings& board, const BootVariant& boot) {
  std::optional<sim::BoardConfig> profile = sim::board_profile(board.profile);
  if (!profile) {
    std::string names;
    for (const auto& name : sim::board_profile_names()) names += (names.empty() ? "" : ", ") + name;
    return fail<sim::BoardConfig>("board '" + board.profile + "' is not one of " + names);
  }
  sim::BoardConfig config = *profile;
  // Optional settings replace the profile's value only when present; plain ones such as
  // ec_busy_polls and dmi_locked always replace it.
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
  // Must come before the register overrides, so that a value given explicitly survives the preset.
  // With s3 set and pm1_cnt given as 0, the configuration keeps 0, whose sleep type is not the
  // 0x1400 that PmIsS3Resume looks for.
  if (boot.s3) config.s3_resume();
  const BoardRegisters& r = board.registers;
  if (r.lpc_reg_a4) config.lpc_reg_a4 = *r.lpc_reg_a4;
  if (r.lpc_gen_mem) config.lpc_gen_mem = *r.lpc_gen_mem;
  if (r.acpi_base_reg) config.acpi_base_reg = *r.acpi_base_reg;
  if (r.pm1_sts) config.pm1_sts = *r.pm1_sts;
  if (r.pm1_cnt) config.pm1_cnt = *r.pm1_cnt;
  if (r.smi_en) config.smi_en = *r.smi_en;
  // Merged entry by entry: a given address replaces its own value and leaves the profile's other
  // entries alone.
  for (const auto& [address, value] : r.pcr) config.pcr_init[address] = value;
  for (const auto& [key, value] : r.board_ctl) config.board_ctl_init[key] = value;
  if (r.ec_stuck_after) config.ec.stuck_after_bytes = *r.ec_stuck_after;
  if (r.ec_status_bits) config.ec.status_other_bits = *r.ec_status_bits;
  if (r.boot_mode) config.boot_mode = *r.boot_mode;
  config.cut_after = boot.cut_after;
  return {std::move(config), {}};
}

// Matches CMOS_PAD_SMI_REQUEST_BIT: bit address 0x788 divided by 8 is byte 0xF1, with remainder 0
// for the bit.
void set_request_bit(sim::CmosContents& cmos) { cmos.bytes[0xF1] |= 0x01; }

// Returns null with error filled in when the image is missing; the native choice needs no file and
// leaves error untouched.
std::unique_ptr<sim::Executor> make_executor(const ExecutorChoice& choice, std::string& error) {
  if (choice.kind == ExecutorKind::Native) return sim::make_native_executor();
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported like a
  // missing one.
  if (!std::filesystem::is_regular_file(choice.image_path, ec)) {
    const auto build_dir = std::filesystem::path(TARVIK_IMAGE_DIR).parent_path();
    error = "the module image " + choice.image_path +
            " is missing\n  build it with: cmake --build " + build_dir.string() +
            " --target tarvik_image\n  or boot the host build instead: --executor native";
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
      char text[16];
      // Needs 11 bytes with the terminator: "0x", eight digits and the NUL. The return copies them
      // into a std::string before the buffer goes away.
      std::snprintf(text, sizeof text, "0x%08X", status);
      return text;
    }
  }
}

}  // namespace tarvik::cli
