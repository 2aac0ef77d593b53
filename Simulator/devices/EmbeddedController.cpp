// The EC takes one byte at a time: each write sets the input buffer full
// for as many status polls as the board's settings say, and the board hears
// of every byte that breaks the handshake or the protocol.
#include "devices/EmbeddedController.h"

#include <cstddef>
#include <string>

namespace tarvik::sim {
namespace {

// The fixed names, kept from the first use on: the EC names every cycle.
struct FixedNames {
  Name ec{"ec"};
  Name ec_data{"EC data"};
  Name ec_status{"EC status"};
  Name ec_command{"EC command"};
};

const FixedNames& fixed() {
  static const FixedNames names;
  return names;
}

constexpr std::uint8_t kEcIbf = 0x02;
constexpr std::uint8_t kEcResumeNotice = 0xB2;
constexpr std::uint8_t kEcRamWrite = 0x81;

std::size_t data_bytes_of(std::uint8_t command) {
  switch (command) {
    case kEcResumeNotice:
      return 1;
    case kEcRamWrite:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

EmbeddedController::EmbeddedController(DeviceHost& board, const EcConfig& config)
    : Device(fixed().ec), board_(board), config_(config) {}

const EcState& EmbeddedController::state() const {
  if (state_.ram.empty()) {
    state_.ram.assign(0x10000, config_.ram_fill);
    for (const auto& [address, byte] : ram_writes_) state_.ram[address] = byte;
  }
  return state_;
}

std::uint32_t EmbeddedController::read(std::uint32_t offset, unsigned, Name& reg) {
  if (offset == 0) {
    reg = fixed().ec_data;
    return 0x00;
  }
  reg = fixed().ec_status;
  ++state_.status_reads;
  const auto other = static_cast<std::uint8_t>(config_.status_other_bits & ~kEcIbf);
  if (busy_ == 0 && bytes_taken_ < config_.stuck_after_bytes) return other;
  if (busy_ != 0 && busy_ != kEcNever) --busy_;
  return other | kEcIbf;
}

void EmbeddedController::write(std::uint32_t offset, unsigned, std::uint32_t value, Name& reg) {
  const bool is_command = offset == 1;
  reg = is_command ? fixed().ec_command : fixed().ec_data;
  take_byte(is_command, static_cast<std::uint8_t>(value));
}

void EmbeddedController::take_byte(bool is_command, std::uint8_t byte) {
  if (busy_ != 0 || bytes_taken_ >= config_.stuck_after_bytes) {
    board_.breach("ec-ibf-overrun", "byte written while the EC input buffer is full");
  }
  busy_ = config_.busy_polls;
  ++bytes_taken_;

  EcCommand* open = nullptr;
  if (!state_.commands.empty() && !state_.commands.back().complete) open = &state_.commands.back();

  // The command flag marks the byte as a command, and an ACPI-style EC drops
  // whatever command was in progress and starts the new one.
  if (is_command) {
    if (open != nullptr) {
      open->abandoned = true;
      board_.event("ec-command-abandoned",
                   "EC command " + hex(open->command, 2) + " abandoned after " +
                       std::to_string(open->data.size()) + " of " +
                       std::to_string(data_bytes_of(open->command)) + " data bytes");
    }
    EcCommand command;
    command.command = byte;
    command.known = byte == kEcResumeNotice || byte == kEcRamWrite;
    state_.commands.push_back(command);
    if (!command.known) {
      board_.breach("ec-unknown-command", "unknown EC command " + hex(byte, 2));
      state_.commands.back().complete = true;
    }
    if (byte == kEcRamWrite) note_ram_write_byte(byte);
    return;
  }

  if (open == nullptr) {
    board_.breach("ec-data-without-command", "data byte " + hex(byte, 2) + " with no command");
    return;
  }
  open->data.push_back(byte);
  if (open->command == kEcRamWrite) note_ram_write_byte(byte);
  if (open->data.size() == data_bytes_of(open->command)) finish(*open);
}

// An EC RAM write must arrive with interrupts and the global SMI enable off:
// an SMI handler or an interrupt that talks to the EC in between would mix
// its bytes into the command.
void EmbeddedController::note_ram_write_byte(std::uint8_t byte) {
  state_.ram_write_bytes.push_back({board_.next_seq() - 1, byte, interrupts_on_, global_smi_on_});
  if (interrupts_on_ || global_smi_on_) {
    board_.breach("ec-ram-write-unguarded",
                  std::string("EC RAM write byte with ") +
                      (interrupts_on_ ? "interrupts" : "the global SMI enable") + " on");
  }
}

void EmbeddedController::finish(EcCommand& command) {
  command.complete = true;
  if (command.command == kEcResumeNotice) {
    state_.resume_notices.push_back(command.data[0]);
  } else if (command.command == kEcRamWrite) {
    const std::uint16_t address =
        static_cast<std::uint16_t>(command.data[0] << 8 | command.data[1]);
    if (state_.ram.empty()) {
      ram_writes_.emplace_back(address, command.data[2]);
    } else {
      state_.ram[address] = command.data[2];
    }
  }
}

}  // namespace tarvik::sim
