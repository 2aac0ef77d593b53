// What the embedded controller received during a boot: its commands, the
// bytes of its RAM writes with the guards in force, and its RAM.
#ifndef TARVIK_SIM_DEVICES_EC_STATE_H_
#define TARVIK_SIM_DEVICES_EC_STATE_H_

#include <cstdint>
#include <vector>

namespace tarvik::sim {

// One command as the EC received it.
struct EcCommand {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> data;
  bool complete = false;
  bool known = true;
  bool abandoned = false;  // a new command byte came before its last data byte
};

// One byte of an EC RAM write (command 0x81 or one of its data bytes), with
// the interrupt flag and the global SMI enable at the moment it arrived.
struct EcRamByte {
  std::uint64_t seq = 0;
  std::uint8_t byte = 0;
  bool interrupts_on = false;
  bool global_smi_on = false;
};

struct EcState {
  std::vector<EcCommand> commands;
  std::vector<EcRamByte> ram_write_bytes;
  std::vector<std::uint8_t> ram;             // 64 KiB
  std::vector<std::uint8_t> resume_notices;  // data bytes of command 0xB2
  std::uint64_t status_reads = 0;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_EC_STATE_H_
