// The board after a boot, gathered once into a Summary: the one model that
// the text (SummaryText.h), JSON (SummaryJson.h) and HTML outputs show.
#ifndef TARVIK_MODELS_SUMMARY_H_
#define TARVIK_MODELS_SUMMARY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "Executor.h"
#include "inputs/BootSettings.h"
#include "inputs/Diagnostics.h"

namespace tarvik::models {

// What went into one boot, as the user asked for it.
struct BootInput {
  unsigned index = 1;
  std::string name = "boot";
  std::string executor;
  sim::RunsFrom runs_from = sim::RunsFrom::Flash;
  inputs::BootVariant variant;
  sim::CmosContents cmos_before;
};

struct Summary {
  struct Window {
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::uint32_t mirror = 0;
  };
  struct Change {
    std::uint32_t address = 0;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
  };
  struct Field {
    std::string name;  // "signature", "request", "0xE9 bit 2"
    unsigned byte = 0;
    unsigned shift = 0;
    unsigned width = 0;
    unsigned value = 0;
    unsigned default_value = 0;
  };
  struct Service {
    std::uint64_t seq = 0;
    std::string name;
    std::uint32_t status = 0;
  };

  // What this board decodes of the registers below. Where nothing decodes
  // them, the module reached no register, and the summary says so instead
  // of showing the simulated board's values as the board's.
  struct Decoded {
    bool device_id = true;  // the LPC bridge's configuration at 0xE00F8000
    bool pm = true;         // an ACPI base: PM1_STS, PM1_CNT, SMI_EN
    bool dmi = true;        // the private configuration space
    bool cmos = true;       // the upper bank at 0x72/0x73
    bool ec = true;         // an EC at 0x25C/0x25D
    bool board_ctl = true;  // the board controller answered at 0x25E/0x25F
  };

  BootInput input;
  Decoded decoded;
  std::uint16_t device_id = 0;  // as the module read it where nothing decodes it
  bool device_id_read = true;
  std::string variant;
  bool s3_by_registers = false;
  bool dmi_locked = false;
  // The trace holds accesses + events entries; every view prints both.
  std::uint64_t accesses = 0;  // bus cycles: port I/O and memory
  std::uint64_t events = 0;    // PEI service calls and CPU flag operations
  std::uint64_t dropped_writes = 0;

  std::array<Window, 4> io_windows{};
  Window memory_window;

  sim::CmosContents cmos;
  std::vector<Change> cmos_changes;  // cells 0xE0..0xFF
  std::vector<Field> cmos_fields;
  // What became of the one-shot request bit.
  enum class Request : std::uint8_t {
    None,      // 0 before and after
    Pending,   // 1 before and still 1: nothing consumed it
    Consumed,  // cleared by the memory-installed callback
    Erased,    // cleared before any callback, by the defaults restore
    Set,       // 0 before, 1 after
  };
  Request request = Request::None;

  std::vector<sim::EcCommand> ec_commands;
  std::vector<Change> ec_ram_changes;
  std::uint64_t ec_status_reads = 0;  // the module's reads of the status port, answered or not
  std::uint64_t ec_ram_write_bytes = 0;
  bool ec_ram_guarded = true;  // every EC RAM write byte with IF and SMI off

  std::uint8_t board_ctl_device = 0;
  std::array<std::uint8_t, 4> board_ctl_regs{};  // LDN 0x0F regs 0x30, 0xF5, 0xF6, 0xFC

  std::vector<Change> gpio_smi;  // registers touched

  std::uint32_t smi_en_before = 0;
  std::uint32_t smi_en_after = 0;
  bool interrupts_before = false;
  bool interrupts_after = false;

  std::optional<std::uint32_t> entry_status;
  std::vector<std::uint32_t> callback_statuses;
  std::vector<Service> services;

  std::vector<sim::Breach> breaches;
  std::vector<sim::BoardEvent> board_events;  // what the board did that breaks nothing
  std::vector<std::string> faults;

  // The run succeeded: no breach, no executor fault, every status a success.
  [[nodiscard]] bool clean() const;
};

inline constexpr std::array<std::uint8_t, 4> kBoardCtlRegs = {0x30, 0xF5, 0xF6, 0xFC};

// "consumed", "erased", ...: the JSON's name of the request's fate.
const char* request_name(Summary::Request request);

Summary summarize(const sim::Board& board, const sim::BootResult& result, const BootInput& input);

}  // namespace tarvik::models

#endif  // TARVIK_MODELS_SUMMARY_H_
