// Everything that can be set about a simulated board before power-on.
//
// Faults are settings here, never special code in tests: a PCH with any
// device ID, an unprogrammed ACPI base, the DMI lock, taken LPC slots, a slow
// or stuck EC, failing PEI services, interrupts off, a power cut.
#ifndef TARVIK_SIM_BOARD_CONFIG_H_
#define TARVIK_SIM_BOARD_CONFIG_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace tarvik::sim {

// The RTC's battery-backed upper bank, indexed by the cell number 0x80..0xFF
// (entries below 0x80 are unused; the bank ignores index bit 7 on the way in).
struct CmosContents {
  std::array<std::uint8_t, 256> bytes{};

  static CmosContents blank() { return {}; }
  // The settings region as the module restores it: signature present.
  static CmosContents valid_defaults();
  bool operator==(const CmosContents&) const = default;
};

inline constexpr unsigned kEcNever = ~0u;  // input buffer never empties

struct EcConfig {
  unsigned busy_polls = 0;  // status reads with IBF set after each byte
  // After this many bytes the input buffer never empties again (0: stuck
  // from power-on). kEcNever: never stuck this way.
  unsigned stuck_after_bytes = kEcNever;
  std::uint8_t status_other_bits = 0x00;  // status bits besides IBF
  bool present = true;                    // absent: the ports are not claimed on LPC
  std::uint8_t ram_fill = 0xFF;           // EC RAM contents at power-on
};

struct BoardConfig {
  // LPC bridge, bus 0 device 31 function 0.
  std::uint16_t lpc_device_id = 0xA143;       // an H PCH
  std::uint16_t lpc_reg_a4 = 0x0000;          // bit 1 set: not an S3 resume
  std::array<std::uint32_t, 4> lpc_gen_io{};  // registers 0x84..0x90
  std::uint32_t lpc_gen_mem = 0;              // register 0x98

  // A plain register block on the LPC bus behind the bridge's decode, so
  // that a test can see which ports an I/O window really opens.
  struct LpcRegisterBlock {
    std::uint16_t base = 0x0280;
    std::uint16_t length = 0x20;
    std::uint8_t fill = 0x00;  // every register's value at power-on
  };
  std::optional<LpcRegisterBlock> lpc_regs;

  // Power-management function, bus 0 device 31 function 2, register 0x40.
  std::uint32_t acpi_base_reg = 0x00001801;  // base 0x1800, noise in bit 0

  // The power-management block at the ACPI base.
  std::uint16_t pm1_sts = 0x0000;
  std::uint16_t pm1_cnt = 0x0000;
  std::uint32_t smi_en = 0x00000003;

  // Private configuration space: initial 32-bit values by address.
  std::map<std::uint32_t, std::uint32_t> pcr_init;
  bool dmi_locked = false;  // bit 31 of 0xFDEF2234

  EcConfig ec;
  // Board controller logical devices: (device, register) -> initial value.
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> board_ctl_init;

  // CPU
  bool interrupts_enabled = true;

  // PEI Foundation
  std::uint32_t boot_mode = 0x00;
  std::optional<std::uint32_t> get_boot_mode_fails;  // status it returns
  std::optional<std::uint32_t> notify_ppi_fails;

  // A power cut after trace entry N: every later write is ignored.
  std::optional<std::uint64_t> cut_after;

  // What the buses return where nothing answers.
  std::uint32_t unclaimed_io_value = 0xFFFFFFFF;
  std::uint32_t unclaimed_mem_value = 0xFFFFFFFF;
  // Devices that a machine other than the module's board may lack; an absent
  // one leaves its range unclaimed.
  bool cmos_upper_bank_present = true;  // ports 0x72/0x73
  bool ecam_present = true;             // configuration space at 0xE0000000
  bool pcr_present = true;              // private configuration space at 0xFD000000

  // Presets for the common boots.
  static BoardConfig h_pch();
  static BoardConfig lp_pch();
  // PM registers and boot mode both say S3.
  BoardConfig& s3_resume();
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_BOARD_CONFIG_H_
