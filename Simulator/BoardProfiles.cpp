// The named boards behind --board: the module's own board with either PCH,
// and QEMU's q35 machine, where the module boots in testing without its
// hardware.
#include "BoardProfiles.h"

namespace tarvik::sim {

namespace {

// QEMU's q35 machine (ICH9) running Debian's IA32 OVMF, as its access trace
// shows it. None of the module's board hardware is there:
// - ports that no device claims (0x72/0x73, 0xED, 0x25C-0x25F) read all ones
//   and swallow writes;
// - memory that nothing claims reads 0: the chipset's memory-mapped
//   configuration space is at 0xB0000000, so the module's 0xE0000000 range
//   and the private configuration space at 0xFD000000 are empty (the LPC
//   device ID the module reads there is 0, no PCH it knows; its LPC windows
//   never open, so nothing on LPC answers either);
// - through 0xCF8/0xCFC, 00:1f.0 register 0xA4 reads 0 and 00:1f.2 (a SATA
//   controller there) register 0x40 reads 0: no ACPI base;
// - the test boots are cold boots, never an S3 resume;
// - the firmware unpacks its PEI volume into RAM (its modules are linked at
//   0x820000 on) before the PEI core runs, so the module runs from a
//   writable copy even where it is dispatched before memory.
BoardConfig qemu_q35() {
  BoardConfig config;
  config.lpc_device_id = 0x2918;  // ICH9's LPC bridge, reachable only through 0xCF8
  config.lpc_reg_a4 = 0x0000;
  config.acpi_base_reg = 0x00000000;
  config.ec.present = false;
  config.boot_mode = 0x00;  // BOOT_WITH_FULL_CONFIGURATION
  config.unclaimed_io_value = 0xFFFFFFFF;
  config.unclaimed_mem_value = 0x00000000;
  config.cmos_upper_bank_present = false;
  config.ecam_present = false;
  config.pcr_present = false;
  return config;
}

}  // namespace

std::optional<BoardConfig> board_profile(std::string_view name) {
  if (name == "default" || name == "h") return BoardConfig::h_pch();
  if (name == "lp") return BoardConfig::lp_pch();
  if (name == "qemu-q35") return qemu_q35();
  return std::nullopt;
}

std::vector<std::string> board_profile_names() { return {"default", "h", "lp", "qemu-q35"}; }

RunsFrom board_profile_runs_from(std::string_view name) {
  return name == "qemu-q35" ? RunsFrom::Ram : RunsFrom::Flash;
}

}  // namespace tarvik::sim
