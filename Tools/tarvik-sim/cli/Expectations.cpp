// Holds the board after a scenario's boot against what the scenario
// expects of it, one result a value.
#include "cli/Expectations.h"

namespace tarvik::cli {
namespace {

using sim::hex;

// The DMI mirrors of the LPC generic I/O and memory windows.
constexpr std::uint32_t kDmiIoMirror = 0xFDEF2730u;
constexpr std::uint32_t kDmiMemMirror = 0xFDEF2740u;

// Exact names are matched first, as neither ends in a slot digit. For the rest the last character
// is the slot, so a name must not be empty and must end in a digit: "dmi_io2" reads PCR 0xFDEF2730
// + 8 = 0xFDEF2738. A name without the dmi_io prefix reads PCI configuration space instead, where
// slot 2 is register 0x84 + 8 = 0x8C.
std::uint32_t window_value(const sim::Board& board, const std::string& name) {
  if (name == "memory") return board.pci_config32(0, 0x98);
  if (name == "dmi_memory") return board.pcr32(kDmiMemMirror);
  const unsigned slot = static_cast<unsigned>(name.back() - '0');
  if (name.starts_with("dmi_io")) return board.pcr32(kDmiIoMirror + 4 * slot);
  return board.pci_config32(0, 0x84 + 4 * slot);
}

}  // namespace

std::vector<CheckResult> check_expectation(const inputs::Expectation& e, const sim::Board& board,
                                           const models::Summary& summary) {
  std::vector<CheckResult> out;
  auto check = [&](std::string what, std::uint64_t expected, std::uint64_t actual, int digits) {
    out.push_back({std::move(what), sim::hex(expected, digits), sim::hex(actual, digits),
                   expected == actual});
  };
  for (const auto& [cell, value] : e.cmos)
    check("cmos[" + sim::hex(cell, 2) + "]", value, board.cmos().bytes[cell], 2);
  for (const auto& [address, value] : e.ec_ram)
    check("ec_ram[" + sim::hex(address, 4) + "]", value, board.ec().ram[address], 2);
  for (const auto& [name, value] : e.windows)
    check("windows." + name, value, window_value(board, name), 8);
  for (const auto& [address, value] : e.pcr)
    check("pcr[" + sim::hex(address, 8) + "]", value, board.pcr32(address), 8);
  if (e.smi_en) check("smi_en", *e.smi_en, board.smi_en(), 8);
  if (e.interrupts) {
    out.push_back({"interrupts", *e.interrupts ? "on" : "off",
                   board.interrupt_flag() ? "on" : "off", *e.interrupts == board.interrupt_flag()});
  }
  if (e.resume_notices) {
    const auto n = board.ec().resume_notices.size();
    out.push_back({"resume_notices", std::to_string(*e.resume_notices), std::to_string(n),
                   *e.resume_notices == n});
  }
  if (e.no_breaches) {
    // false asks for the opposite: the board saw at least one breach.
    std::string actual =
        summary.breaches.empty() ? "none" : std::to_string(summary.breaches.size());
    if (!summary.breaches.empty()) actual += " (first: " + summary.breaches.front().kind + ")";
    out.push_back({"no_breaches", *e.no_breaches ? "none" : "at least one", actual,
                   summary.breaches.empty() == *e.no_breaches});
  }
  return out;
}

}  // namespace tarvik::cli
