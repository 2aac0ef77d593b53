// The embedded controller's command channel, as far as a boot talks to it:
// the resume notice and EC RAM writes, with the input-buffer handshake and
// the guards those writes need.
#ifndef TARVIK_SIM_DEVICES_EMBEDDED_CONTROLLER_H_
#define TARVIK_SIM_DEVICES_EMBEDDED_CONTROLLER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "BoardConfig.h"
#include "devices/Device.h"
#include "devices/EcState.h"

namespace tarvik::sim {

// The embedded controller's command channel on the LPC bus: data at 0x25C,
// command/status at 0x25D.
class EmbeddedController final : public Device {
 public:
  EmbeddedController(DeviceHost& board, const EcConfig& config);
  std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) override;
  // The RAM is laid out only when someone looks: most boots write a byte or
  // two of its 64 KiB and nobody reads it.
  [[nodiscard]] const EcState& state() const;
  // Set by the board: interrupt flag and global SMI enable right now.
  void set_guards(bool interrupts_on, bool global_smi_on) {
    interrupts_on_ = interrupts_on;
    global_smi_on_ = global_smi_on;
  }

 private:
  void take_byte(bool is_command, std::uint8_t byte);
  void finish(EcCommand& command);
  void note_ram_write_byte(std::uint8_t byte);
  DeviceHost& board_;
  EcConfig config_;
  mutable EcState state_;
  // RAM cells written so far, in order; replayed onto the fill when the RAM
  // is first laid out.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> ram_writes_;
  unsigned busy_ = 0;
  unsigned bytes_taken_ = 0;
  bool interrupts_on_ = false;
  bool global_smi_on_ = false;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_EMBEDDED_CONTROLLER_H_
