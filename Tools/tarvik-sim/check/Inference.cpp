// Reading the board back out of the module's accesses, and writing it as a
// scenario file.
#include "check/Inference.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "meaning/Annotate.h"
#include "meaning/EcAccesses.h"

namespace tarvik::check {

using meaning::is_ec_byte;
using meaning::is_status_read;
using meaning::kEcIbf;

using sim::Access;
using sim::Dir;
using sim::Space;

namespace {

// One line per setting: the first reason it is approximate.
void approximate(std::vector<models::Approximation>& approx, const std::string& setting,
                 const std::string& why) {
  for (const models::Approximation& a : approx) {
    if (a.setting == setting) return;
  }
  approx.push_back({setting, why});
}

template <typename Key, typename Value>
void first_read(std::map<Key, Value>& seen, const std::set<Key>& written, const Key& key,
                Value value, const std::string& name, std::vector<models::Approximation>& approx) {
  if (written.count(key)) return;
  auto [it, inserted] = seen.emplace(key, value);
  if (!inserted && it->second != value) {
    approximate(approx, name,
                "read as " + sim::hex(it->second) + " and later as " + sim::hex(value) +
                    " with no write between; the file keeps the first");
  }
}

}  // namespace

Inferred infer_board(const Run& run, std::uint64_t until, const inputs::BoardSettings& base,
                     const models::NonBusInputs& inputs) {
  Inferred out;
  out.settings = base;
  out.cmos = run.cmos;
  inputs::BoardSettings& s = out.settings;
  inputs::BoardRegisters& r = s.registers;
  std::vector<models::Approximation>& approx = out.approximations;

  std::map<std::uint32_t, std::uint32_t> pci, pm, pcr;  // first reads
  std::set<std::uint32_t> pci_w, pm_w, pcr_w;
  std::map<unsigned, std::uint8_t> cells, cell_written;
  std::set<unsigned> cells_w;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> bc;
  std::set<std::pair<std::uint8_t, std::uint8_t>> bc_w;

  std::uint32_t cf8 = 0, acpi_base = run.board->config().acpi_base_reg & 0xFFF8;
  std::uint8_t cmos_index = 0, bc_index = 0, ldn = 0;
  // pci keys: function << 12 | register
  auto pci_access = [&](unsigned function, unsigned reg, const Access& a) {
    const std::uint32_t key = function << 12 | reg;
    if (a.dir == Dir::Write) {
      pci_w.insert(key);
    } else {
      first_read(pci, pci_w, key, a.value, "pci " + sim::hex(key, 4), approx);
      if (function == 2 && reg == 0x40) acpi_base = a.value & 0xFFF8;
    }
  };

  // The EC: full reads in each wait, by the bytes it had taken then.
  struct Wait {
    unsigned bytes = 0;
    std::uint64_t full = 0;
    bool ready = false;
  };
  std::vector<Wait> waits;
  Wait wait;
  bool waiting = false;
  unsigned ec_bytes = 0;
  std::optional<std::uint8_t> status_bits;
  auto end_wait = [&](bool ready) {
    if (!waiting) return;
    wait.ready = ready;
    waits.push_back(wait);
    waiting = false;
  };

  for (const Access& a : run.board->trace()) {
    if (until != 0 && a.seq >= until) break;
    if (!sim::is_bus(a)) continue;
    const bool read = a.dir == Dir::Read;
    // A read that nothing decoded and that came back as the bus floats
    // showed no register: the profile answers it so already.
    if (read && (a.device == "unclaimed" || a.device == "lpc")) {
      const sim::BoardConfig& c = run.board->config();
      const std::uint32_t floating =
          (a.space == Space::Io ? c.unclaimed_io_value : c.unclaimed_mem_value) &
          sim::width_mask(a.width);
      if (a.value == floating) continue;
    }
    if (a.space == Space::Io) {
      const std::uint32_t port = a.address;
      if (is_status_read(a)) {
        if (!waiting) wait = {ec_bytes, 0, false};
        waiting = true;
        const auto bits = static_cast<std::uint8_t>(a.value & ~kEcIbf);
        if (!status_bits) {
          status_bits = bits;
        } else if (*status_bits != bits) {
          approximate(approx, "ec_status_bits",
                      "the EC status bits besides the input-buffer flag "
                      "vary (" +
                          sim::hex(*status_bits, 2) + ", " + sim::hex(bits, 2) + ")");
          status_bits = bits;
        }
        if (a.value & kEcIbf) {
          ++wait.full;
        } else {
          end_wait(true);
        }
        continue;
      }
      if (port == 0xED) continue;
      if (is_ec_byte(a)) {
        end_wait(false);
        ++ec_bytes;
        continue;
      }
      end_wait(false);
      if (port == 0x72 && !read) {
        cmos_index = static_cast<std::uint8_t>(a.value);
      } else if (port == 0x73) {
        const unsigned cell = cmos_index | 0x80u;
        const auto byte = static_cast<std::uint8_t>(a.value);
        if (read) {
          // A settings cell holds what was written to it; one that reads
          // back otherwise is no board a setting gives.
          const auto was = cell_written.find(cell);
          if (was != cell_written.end() && was->second != byte) {
            approximate(approx, "cmos_cells." + sim::hex(cell, 2),
                        "read back as " + sim::hex(byte, 2) + " after the module wrote " +
                            sim::hex(was->second, 2) +
                            "; the file's board reads back what was written");
          }
          first_read(cells, cells_w, cell, byte, "cmos_cells." + sim::hex(cell, 2), approx);
        } else {
          cells_w.insert(cell);
          cell_written[cell] = byte;
        }
      } else if (port == 0x25E && !read) {
        bc_index = static_cast<std::uint8_t>(a.value);
      } else if (port == 0x25F) {
        if (bc_index == 0x07) {
          if (!read) ldn = static_cast<std::uint8_t>(a.value);
        } else if (read) {
          first_read(bc, bc_w, {ldn, bc_index}, static_cast<std::uint8_t>(a.value),
                     "board_controller." + sim::hex(ldn, 2) + "." + sim::hex(bc_index, 2), approx);
        } else {
          bc_w.insert({ldn, bc_index});
        }
      } else if (port == 0xCF8 && !read && a.width == 32) {
        cf8 = a.value;
      } else if (port >= 0xCFC && port <= 0xCFF) {
        if ((cf8 & 0x80FFF800u) == 0x8000F800u)  // bus 0, device 31
          pci_access((cf8 >> 8) & 7, (cf8 & 0xFC) | (port - 0xCFC), a);
      } else if (acpi_base != 0 &&
                 (port == acpi_base || port == acpi_base + 4 || port == acpi_base + 0x30)) {
        const std::uint32_t offset = port - acpi_base;
        if (read) {
          first_read(pm, pm_w, offset, a.value, "pm " + sim::hex(offset, 2), approx);
        } else {
          pm_w.insert(offset);
        }
      }
      continue;
    }
    end_wait(false);
    if (a.address >= 0xE0000000u && a.address < 0xF0000000u) {
      const std::uint32_t offset = a.address - 0xE0000000u;
      if ((offset >> 15) == 31)  // bus 0, device 31
        pci_access((offset >> 12) & 7, offset & 0xFFF, a);
    } else if (a.address >= 0xFD000000u && a.address < 0xFE000000u && a.width == 32) {
      if (read) {
        first_read(pcr, pcr_w, a.address, a.value, "pcr." + sim::hex(a.address, 8), approx);
      } else {
        pcr_w.insert(a.address);
      }
    }
  }
  end_wait(false);

  for (const auto& [key, value] : pci) {
    const unsigned function = key >> 12, reg = key & 0xFFF;
    if (function == 0 && reg == 0x02) s.pch_id = static_cast<std::uint16_t>(value);
    if (function == 0 && reg >= 0x84 && reg <= 0x90 && (reg & 3) == 0)
      s.lpc_slots[(reg - 0x84) / 4] = value;
    if (function == 0 && reg == 0x98) r.lpc_gen_mem = value;
    if (function == 0 && reg == 0xA4) r.lpc_reg_a4 = static_cast<std::uint16_t>(value);
    if (function == 2 && reg == 0x40) r.acpi_base_reg = value;
  }
  for (const auto& [offset, value] : pm) {
    if (offset == 0x00) r.pm1_sts = static_cast<std::uint16_t>(value);
    if (offset == 0x04) r.pm1_cnt = static_cast<std::uint16_t>(value);
    if (offset == 0x30) r.smi_en = value;
  }
  for (const auto& [address, value] : pcr) {
    if (address == 0xFDEF2234u) s.dmi_locked = (value & 0x80000000u) != 0;
    r.pcr[address] = value;
  }
  r.board_ctl = bc;
  for (const auto& [cell, value] : cells) out.cmos.bytes[cell] = value;
  out.cells_read = cells;

  // The EC: how many full reads follow each byte, and where it hung.
  if (status_bits) r.ec_status_bits = *status_bits;
  std::optional<std::uint64_t> delay;
  std::optional<unsigned> stuck;
  for (const Wait& w : waits) {
    if (!w.ready) {
      if (!stuck) stuck = w.bytes;
      continue;
    }
    if (stuck) {
      approximate(approx, "ec",
                  "the EC took bytes again after it had hung; the file keeps it hung "
                  "after " +
                      std::to_string(*stuck) + " bytes");
      continue;
    }
    if (w.bytes == 0) {
      if (w.full != 0)
        approximate(approx, "ec",
                    "the EC was busy before its first byte (" + std::to_string(w.full) +
                        " status reads), which no setting "
                        "gives");
      continue;
    }
    if (delay && *delay != w.full) {
      approximate(approx, "ec",
                  "the EC's delays vary (" + std::to_string(*delay) + " and " +
                      std::to_string(w.full) +
                      " status reads after a byte); the file keeps the first");
      continue;
    }
    delay = w.full;
  }
  s.ec_busy_polls = static_cast<unsigned>(std::min<std::uint64_t>(delay.value_or(0), 1'000'000));
  r.ec_stuck_after = stuck.value_or(sim::kEcNever);
  if (r.ec_stuck_after == sim::kEcNever) r.ec_stuck_after.reset();

  s.boot_mode_fails = inputs.boot_mode == models::NonBusInputs::BootMode::Fails;
  s.notify_fails = inputs.notify_fails;
  s.interrupts_on = inputs.interrupts_on;
  r.boot_mode = inputs.boot_mode == models::NonBusInputs::BootMode::S3 ? 0x11u : 0x00u;
  return out;
}

std::string toml_text(const Inferred& inferred, const models::NonBusInputs& inputs,
                      const models::CheckReport& report,
                      const std::optional<models::Divergence>& difference) {
  const inputs::BoardSettings& s = inferred.settings;
  const inputs::BoardRegisters& r = s.registers;
  std::ostringstream t;
  t << "# The board that the capture " << report.capture << " showed, as tarvik-sim check\n"
    << "# found it (view " << report.view.describe() << ").\n";
  if (report.approximations.empty() && !difference) {
    t << "# `tarvik-sim run` on this file makes the same accesses, and reads the same\n"
      << "# values, within that view.\n";
  } else {
    t << "# Approximate: no board setting gives exactly what the capture shows:\n";
    for (const models::Approximation& a : report.approximations)
      t << "#   " << a.setting << ": " << a.why << "\n";
    if (difference && difference->captured)
      t << "#   the first access that differs is at line " << difference->captured->line
        << " of the capture\n";
    else if (difference && difference->module)
      t << "#   the boot makes an access the capture does not have (module access "
        << difference->module->seq << ")\n";
  }
  t << "description = \"the board of " << report.capture << "\"\n\n[board]\n";
  t << "profile = \"" << s.profile << "\"\n";
  if (s.pch_id) t << "pch = " << sim::hex(*s.pch_id, 4) << "\n";
  t << "cmos = \"blank\"\n";
  t << "cmos_cells = {";
  bool first = true;
  for (unsigned cell = 0x80; cell < 0x100; ++cell) {
    const std::uint8_t v = inferred.cmos.bytes[cell];
    if (v == 0 && !inferred.cells_read.count(cell)) continue;
    t << (first ? " " : ", ") << sim::hex(cell, 2) << " = " << sim::hex(v, 2);
    first = false;
  }
  t << (first ? "}" : " }") << "\n";
  t << "ec = \""
    << (s.ec_busy_polls == 0               ? std::string("ok")
        : s.ec_busy_polls == sim::kEcNever ? std::string("stuck")
                                           : "slow:" + std::to_string(s.ec_busy_polls))
    << "\"\n";
  if (r.ec_stuck_after) t << "ec_stuck_after = " << *r.ec_stuck_after << "\n";
  if (r.ec_status_bits) t << "ec_status_bits = " << sim::hex(*r.ec_status_bits, 2) << "\n";
  t << "dmi_locked = " << (s.dmi_locked ? "true" : "false") << "\n";
  t << "lpc_slots = {";
  first = true;
  for (unsigned i = 0; i < 4; ++i) {
    if (!s.lpc_slots[i]) continue;
    t << (first ? " " : ", ") << i << " = " << sim::hex(*s.lpc_slots[i], 8);
    first = false;
  }
  t << (first ? "}" : " }") << "\n";
  if (r.lpc_gen_mem) t << "memory_window = " << sim::hex(*r.lpc_gen_mem, 8) << "\n";
  if (r.lpc_reg_a4) t << "reg_a4 = " << sim::hex(*r.lpc_reg_a4, 4) << "\n";
  if (r.acpi_base_reg) t << "acpi_base = " << sim::hex(*r.acpi_base_reg, 8) << "\n";
  if (r.pm1_sts) t << "pm1_sts = " << sim::hex(*r.pm1_sts, 4) << "\n";
  if (r.pm1_cnt) t << "pm1_cnt = " << sim::hex(*r.pm1_cnt, 4) << "\n";
  if (r.smi_en) t << "smi_en = " << sim::hex(*r.smi_en, 8) << "\n";
  if (!r.pcr.empty()) {
    t << "pcr = {";
    first = true;
    for (const auto& [address, value] : r.pcr) {
      t << (first ? " " : ", ") << sim::hex(address, 8) << " = " << sim::hex(value, 8);
      first = false;
    }
    t << " }\n";
  }
  if (!r.board_ctl.empty()) {
    std::map<std::uint8_t, std::vector<std::pair<std::uint8_t, std::uint8_t>>> by_device;
    for (const auto& [key, value] : r.board_ctl)
      by_device[key.first].push_back({key.second, value});
    t << "board_controller = {";
    first = true;
    for (const auto& [device, regs] : by_device) {
      t << (first ? " " : ", ") << sim::hex(device, 2) << " = {";
      bool first_reg = true;
      for (const auto& [reg, value] : regs) {
        t << (first_reg ? " " : ", ") << sim::hex(reg, 2) << " = " << sim::hex(value, 2);
        first_reg = false;
      }
      t << " }";
      first = false;
    }
    t << " }\n";
  }
  t << "# What the bus does not show; these reproduce the capture.\n";
  t << "boot_mode = " << sim::hex(r.boot_mode.value_or(0), 2) << "\n";
  t << "boot_mode_fails = " << (s.boot_mode_fails ? "true" : "false") << "\n";
  t << "notify_fails = " << (s.notify_fails ? "true" : "false") << "\n";
  t << "interrupts = " << (s.interrupts_on ? "true" : "false") << "\n";
  t << "runs_from = \"" << sim::to_string(inputs.runs_from) << "\"\n";
  t << "\n[[boot]]\nname = \"the captured boot\"\n";
  t << "callbacks = " << (inputs.callback_ran || inputs.notify_fails ? 1 : 0) << "\n";
  return t.str();
}

}  // namespace tarvik::check
