// Searching the PCH's hidden state, and the times a captured boot took.
#include "check/PchSearch.h"

#include <set>
#include <string_view>

#include "meaning/EcAccesses.h"

namespace tarvik::check {

using meaning::kEcIbf;

using sim::Dir;
using sim::Space;

namespace {

constexpr unsigned kRequestCell = 0xF1;

}  // namespace

std::vector<models::NonBusInputs> with_pch_inputs(const std::vector<models::NonBusInputs>& base,
                                                  const PchSearch& search) {
  std::vector<models::NonBusInputs> out;
  const std::vector<std::optional<bool>> none = {std::nullopt};
  const std::vector<std::optional<bool>> s3 =
      search.s3 ? std::vector<std::optional<bool>>{false, true} : none;
  const std::vector<std::optional<bool>> cmos =
      search.cmos ? std::vector<std::optional<bool>>{true, false} : none;
  const std::vector<std::optional<bool>> request =
      search.request ? std::vector<std::optional<bool>>{false, true} : none;
  for (const models::NonBusInputs& b : base) {
    for (const auto& pm : s3) {
      for (const auto& valid : cmos) {
        for (const auto& bit : request) {
          models::NonBusInputs inputs = b;
          inputs.pm_s3 = pm;
          inputs.cmos_valid = valid;
          inputs.request = bit;
          out.push_back(inputs);
        }
      }
    }
  }
  return out;
}

void apply_pch_inputs(const models::NonBusInputs& inputs, const PchSearch& search,
                      sim::BoardConfig& config, sim::CmosContents& cmos) {
  config = inputs.pm_s3.value_or(false) ? search.s3_board : search.not_s3;
  if (!inputs.cmos_valid && !inputs.request) {
    cmos = search.given_cmos;
    return;
  }
  if (inputs.cmos_valid)
    cmos = *inputs.cmos_valid ? sim::CmosContents::valid_defaults() : sim::CmosContents::blank();
  else
    cmos = search.given_cmos;
  if (inputs.request) {
    // The bit alone: the request cell's other bits stay as the CMOS has them.
    if (*inputs.request)
      cmos.bytes[kRequestCell] |= 0x01;
    else
      cmos.bytes[kRequestCell] &= 0xFE;
  }
}

PchReads pch_reads(const sim::Trace& trace, std::uint64_t until, std::uint32_t acpi_base) {
  PchReads read;
  const sim::CmosContents blank = sim::CmosContents::blank();
  const sim::CmosContents valid = sim::CmosContents::valid_defaults();
  std::set<unsigned> written;
  bool pm_written = false;
  unsigned index = 0;
  for (const sim::Access& a : trace) {
    if (until != 0 && a.seq >= until) break;
    if (!sim::is_bus(a) || a.space != Space::Io) continue;
    if (acpi_base != 0 && a.address >= acpi_base && a.address < acpi_base + 8) {
      // PM1_STS and PM1_CNT: the sleep type and the wake status.
      if (a.dir == Dir::Read && !pm_written) read.s3 = true;
      if (a.dir == Dir::Write && a.address >= acpi_base + 4) pm_written = true;
      continue;
    }
    if (a.address == 0x72 && a.dir == Dir::Write) {
      index = (a.value & 0x7F) | 0x80u;
    } else if (a.address == 0x73) {
      if (a.dir == Dir::Write) {
        written.insert(index);
      } else if (!written.count(index)) {
        if (index == kRequestCell) read.request = true;
        if (blank.bytes[index] != valid.bytes[index]) read.cmos = true;
      }
    }
  }
  return read;
}

bool same_run(const models::NonBusInputs& a, const models::NonBusInputs& b, const PchReads& read) {
  if (a.boot_mode != b.boot_mode || a.notify_fails != b.notify_fails ||
      a.interrupts_on != b.interrupts_on || a.callback_ran != b.callback_ran ||
      a.runs_from != b.runs_from)
    return false;
  if (read.s3 && a.pm_s3 != b.pm_s3) return false;
  // The request bit is one bit of a cell that a valid and a blank CMOS may
  // hold differently: reading that cell reads both.
  if ((read.cmos || read.request) && a.cmos_valid != b.cmos_valid) return false;
  if (read.request && a.request != b.request) return false;
  return true;
}

std::vector<std::string> searched_names(const PchSearch& search) {
  std::vector<std::string> out;
  if (search.s3) out.emplace_back("the PM registers' S3 state");
  if (search.cmos) out.emplace_back("whether CMOS holds a valid signature");
  if (search.request) out.emplace_back("the CMOS request bit");
  return out;
}

std::optional<models::CheckReport::Timing> bus_timing(
    const std::vector<capture::CaptureAccess>& kept, std::size_t count) {
  count = std::min(count, kept.size());
  if (count == 0 || !kept.front().t_ps || !kept[count - 1].t_ps) return std::nullopt;
  models::CheckReport::Timing t;
  t.first_ps = *kept.front().t_ps;
  t.last_ps = *kept[count - 1].t_ps;
  // A wait runs from its first status read to the access that follows its
  // last: the byte the module then wrote, or whatever it did on giving up.
  std::optional<models::CheckReport::EcWait> wait;
  auto end_wait = [&](std::uint64_t at) {
    if (!wait) return;
    wait->end_ps = std::max(at, wait->end_ps);
    t.ec_waits.push_back(*wait);
    wait.reset();
  };
  for (std::size_t i = 0; i < count; ++i) {
    const capture::CaptureAccess& a = kept[i];
    const std::uint64_t at = a.t_ps.value_or(wait ? wait->end_ps : 0);
    const bool status = a.space == Space::Io && a.dir == Dir::Read && a.address == 0x25D;
    const bool delay = a.space == Space::Io && a.address == 0xED;
    if (status) {
      if (wait && wait->ready) end_wait(at);
      if (!wait) wait = models::CheckReport::EcWait{a.line, at, at, 0, false};
      ++wait->reads;
      wait->end_ps = at;
      wait->ready = (a.value & kEcIbf) == 0;
      continue;
    }
    if (delay && wait && !wait->ready) continue;
    end_wait(at);
  }
  if (wait) end_wait(wait->end_ps);
  return t;
}

void board_sections(const capture::CaptureView& view, std::uint32_t acpi_base,
                    std::vector<std::string>& captured, std::vector<std::string>& simulated) {
  struct Section {
    const char* name;
    bool shown;
  };
  const Section sections[] = {
      {"the EC (0x25C/0x25D)", view.sees(Space::Io, 0x25C) && view.sees(Space::Io, 0x25D)},
      {"the board controller (0x25E/0x25F)",
       view.sees(Space::Io, 0x25E) && view.sees(Space::Io, 0x25F)},
      {"CMOS (0x72/0x73)", view.sees(Space::Io, 0x72) && view.sees(Space::Io, 0x73)},
      {"the PM registers", acpi_base != 0 && view.sees(Space::Io, acpi_base + 4)},
      {"the LPC bridge's configuration and windows",
       view.sees(Space::Mem, 0xE00F8000u) || view.sees(Space::Io, 0xCFC)},
      {"the private configuration registers (DMI, GPIO SMI)", view.sees(Space::Mem, 0xFDAE01A0u)},
  };
  for (const Section& s : sections) {
    // A board without an ACPI base has no PM registers at all.
    if (acpi_base == 0 && std::string_view(s.name) == "the PM registers") continue;
    (s.shown ? captured : simulated).emplace_back(s.name);
  }
}

}  // namespace tarvik::check
