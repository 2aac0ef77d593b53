// The check itself: reads the capture, chooses the module's accesses, boots
// the module against them once for every combination of the inputs the bus
// does not show, and gathers the report from the one that went furthest.
#include "check/Check.h"

#include <algorithm>
#include <functional>
#include <set>

#include "BoardProfiles.h"
#include "capture/RecordingCapture.h"
#include "check/Explanations.h"
#include "check/Inference.h"
#include "check/PchSearch.h"
#include "check/Replay.h"
#include "check/Selection.h"
#include "meaning/Annotate.h"

namespace tarvik::check {

using capture::CaptureAccess;
using capture::CaptureReader;
using capture::CaptureView;
using capture::RecordingFacts;
using capture::RecordingProbe;
using models::CheckReport;
using models::CombinationResult;
using models::NonBusInputs;
using models::ShownAccess;
using sim::Access;
using sim::Dir;
using sim::Space;

namespace {

// A capture whose best run parts from the module within its first few
// accesses is tried as one that began late, against each of the module's
// first few cycles that equal its first access.
constexpr std::size_t kLateTrigger = 8;
constexpr unsigned kLateCandidates = 8;
// The module's cycles drawn before the diverging one.
constexpr std::size_t kWiresBefore = 3;

// Where a capture that began late may begin in the module's cycles within
// the view, as the simulated board alone leads it, named by how many cycles
// equal to the capture's first come before that one: first where the
// module's last cycles are the capture's (a read's value aside), then each
// cycle but the first whose next few equal the capture's first few.
std::vector<unsigned> late_candidates(const sim::Trace& trace,
                                      const std::vector<CaptureAccess>& kept,
                                      const CaptureView& view, unsigned most) {
  std::vector<const Access*> cycles;
  for (const Access& a : trace) {
    if (sim::is_bus(a) && view.sees(a.space, a.address)) cycles.push_back(&a);
  }
  std::vector<unsigned> out;
  // How many cycles before cycles[j] equal the capture's first.
  auto equal_before = [&](std::size_t j) {
    unsigned n = 0;
    for (std::size_t i = 0; i < j; ++i) n += same_cycle(kept[0], *cycles[i]) ? 1 : 0;
    return n;
  };
  if (cycles.size() > kept.size()) {
    const std::size_t j = cycles.size() - kept.size();
    bool fits = true;
    for (std::size_t k = 0; k < kept.size() && fits; ++k)
      fits = same_cycle(kept[k], *cycles[j + k]);
    if (fits) out.push_back(equal_before(j));
  }
  unsigned equal = 0;  // cycles equal to the capture's first, before cycles[j]
  const std::size_t prefix = std::min<std::size_t>(kept.size(), 8);
  for (std::size_t j = 0; j < cycles.size() && out.size() < most; ++j) {
    if (!same_cycle(kept[0], *cycles[j])) continue;
    bool fits = j > 0;
    for (std::size_t k = 1; k < prefix && j + k < cycles.size() && fits; ++k)
      fits = same_cycle(kept[k], *cycles[j + k]);
    if (fits && std::find(out.begin(), out.end(), equal) == out.end()) out.push_back(equal);
    ++equal;
  }
  return out;
}

// Sets the board and the boot up for one combination.
void apply_inputs(const models::NonBusInputs& inputs, sim::BoardConfig& config,
                  sim::BootPlan& plan) {
  using BootMode = models::NonBusInputs::BootMode;
  config.boot_mode = inputs.boot_mode == BootMode::S3 ? 0x11u : 0x00u;
  config.get_boot_mode_fails.reset();
  if (inputs.boot_mode == BootMode::Fails) config.get_boot_mode_fails = 0x80000007u;
  config.notify_ppi_fails.reset();
  if (inputs.notify_fails) config.notify_ppi_fails = 0x80000009u;
  config.interrupts_enabled = inputs.interrupts_on;
  plan.memory_installs = inputs.callback_ran || inputs.notify_fails ? 1 : 0;
  plan.runs_from = inputs.runs_from;
}

}  // namespace

std::vector<models::NonBusInputs> all_non_bus_inputs(const std::vector<sim::RunsFrom>& places) {
  std::vector<models::NonBusInputs> out;
  using M = models::NonBusInputs::BootMode;
  for (M mode : {M::Other, M::Fails, M::S3}) {
    for (bool notify_fails : {false, true}) {
      for (bool interrupts : {true, false}) {
        for (bool callback : {true, false}) {
          // With NotifyPpi failed there is no callback to run.
          if (notify_fails && callback) continue;
          for (sim::RunsFrom where : places) {
            NonBusInputs inputs;
            inputs.boot_mode = mode;
            inputs.notify_fails = notify_fails;
            inputs.interrupts_on = interrupts;
            inputs.callback_ran = callback;
            inputs.runs_from = where;
            out.push_back(inputs);
          }
        }
      }
    }
  }
  return out;
}

CheckOutcome run_check(const CheckCommand& command, sim::Executor& executor) {
  CheckOutcome outcome;
  // Where the module may run: as asked, else every place the executor can
  // model, the board's own first.
  std::vector<sim::RunsFrom> places;
  if (command.runs_from) {
    if (!executor.can_run_from(*command.runs_from)) {
      inputs::BoardSettings asked = command.settings;
      asked.runs_from = command.runs_from;
      outcome.error = {"", 0, 0, "--runs-from", inputs::runs_from_on(asked, executor).error.what};
      return outcome;
    }
    places.push_back(*command.runs_from);
  } else {
    const sim::RunsFrom own = sim::board_profile_runs_from(command.settings.profile);
    if (executor.can_run_from(own)) places.push_back(own);
    for (sim::RunsFrom where : sim::kAllRunsFrom) {
      if (where != own && executor.can_run_from(where)) places.push_back(where);
    }
  }
  // A logic analyzer's recording is told by its first bytes and decoded as
  // it streams; anything else is a capture of accesses.
  RecordingProbe probe;
  if (!command.format || capture::is_recording(*command.format)) {
    probe = capture::probe_recording(command.capture, command.recording);
    if (probe.failed()) {
      outcome.error = probe.error;
      return outcome;
    }
    if (command.format) probe.format = command.format;
  }
  const bool recording = probe.format.has_value();
  if (!recording && (!command.recording.channels.empty() || command.recording.samplerate_hz ||
                     command.recording.unitsize)) {
    outcome.error = {command.capture, 0, 0, "",
                     "--channels, --samplerate and --unitsize are for a logic analyzer's "
                     "recording, and this is a capture of accesses"};
    return outcome;
  }
  CheckReport report;
  report.capture = command.capture;
  std::set<std::uint32_t> bases;
  if ((command.board.acpi_base_reg & 0xFFF8) != 0)
    bases.insert(command.board.acpi_base_reg & 0xFFF8);
  CaptureEntries every;
  std::optional<Selector> selector;
  std::unique_ptr<CaptureReader> reader;
  std::uint64_t total = 0;
  std::uint64_t lines_read = 0;
  capture::WireStore wires;
  if (recording) {
    report.format = *probe.format;
    // An analyzer clipped to the LPC bus sees what the PCH sends out on it.
    report.view = command.view.value_or(CaptureView::lpc_bus());
    selector.emplace(report.view, command.from, command.to, bases,
                     command.output.html ? &every : nullptr);
    RecordingFacts facts;
    const bool ok = capture::read_recording_capture(
        probe, command.capture, report.format, command.recording,
        [&](const CaptureAccess& access, const lpc::Cycle&, const capture::CycleClocks& clocks) {
          ++total;
          selector->take(access);
          // The clocks of the cycles at the module's ports, for the page's
          // picture of a divergence; no more than one boot of the module makes.
          if (command.output.html && report.view.sees(access.space, access.address) &&
              wires.size() <= kMostModuleAccesses)
            wires.add(access, clocks);
        },
        facts, outcome.error, outcome.warnings);
    if (!ok) return outcome;
    lines_read = facts.cycles;
  } else {
    reader = capture::open_probed_reader(probe, command.capture, command.format, outcome.error);
    if (!reader) return outcome;
    report.format = reader->format();

    // The view is known once a JSON Lines capture's first line is read.
    std::optional<CaptureAccess> first;
    CaptureAccess a;
    if (reader->next(a)) first = a;
    if (reader->failed()) {
      outcome.error = reader->error();
      return outcome;
    }
    report.view = command.view.value_or(reader->view());
    selector.emplace(report.view, command.from, command.to, bases,
                     command.output.html ? &every : nullptr);
    if (first) {
      ++total;
      selector->take(*first);
      while (reader->next(a)) {
        ++total;
        selector->take(a);
      }
    }
    outcome.warnings = reader->warnings();
    if (reader->failed()) {
      outcome.error = reader->error();
      return outcome;
    }
    lines_read = reader->lines();
  }
  if (total == 0) {
    std::string why =
        recording ? "the recording holds no I/O or memory cycle" : "the capture holds no accesses";
    // tarvik-sim's own JSON lists the accesses only when asked for a trace.
    if (report.format == capture::CaptureFormat::Jsonl)
      why +=
          "; tarvik-sim's JSON output has them only with a trace: make the capture with "
          "--format json --trace full (run prints no trace by default)";
    outcome.error = {command.capture, 0, 0, "", why};
    return outcome;
  }
  const std::string lines =
      " (the capture has " + thousands(lines_read) + (recording ? " cycles)" : " lines)");
  if (command.to != 0 && command.from > command.to) {
    outcome.error = {"", 0, 0, "",
                     "--from " + std::to_string(command.from) + " is after --to " +
                         std::to_string(command.to) + lines};
    return outcome;
  }
  if (command.from > lines_read) {
    outcome.error = {
        "", 0, 0, "",
        "--from " + std::to_string(command.from) + " is past the capture's end" + lines};
    return outcome;
  }
  if (selector->too_many()) {
    outcome.error = {command.capture, 0, 0, "",
                     "more than " + thousands(kMostModuleAccesses) +
                         " accesses at the module's ports and addresses, more than any boot of "
                         "the module makes: two boots, or other code at its ports; cut the "
                         "capture with --from and --to"};
    return outcome;
  }
  if (!command.view && reader) report.view = reader->view();
  const std::vector<CaptureAccess> kept = selector->finish(report.view);
  const std::vector<PairRace> races = selector->races();
  report.capture_accesses = selector->seen();
  report.module_accesses = kept.size();
  // Accesses outside --from/--to are not the capture's others: only those
  // inside the range that are not the module's are skipped.
  report.skipped = report.capture_accesses - kept.size();

  // What the view cannot reach of the PCH, and no option pinned, is searched.
  PchSearch search;
  const std::uint32_t acpi_base = command.board.acpi_base_reg & 0xFFF8;
  const bool sees_pm = acpi_base != 0 && report.view.sees(Space::Io, acpi_base + 4);
  const bool sees_cmos = report.view.sees(Space::Io, 0x73);
  // A board without an ACPI base has no PM registers to read.
  search.s3 = !command.s3 && acpi_base != 0 && !sees_pm;
  search.cmos = !command.cmos_given && !sees_cmos;
  search.request = !command.request && !sees_cmos;
  search.not_s3 = command.board;
  search.s3_board = command.board_s3;
  search.given_cmos = command.cmos;
  report.searched = searched_names(search);

  // Every combination of what the bus does not show: the first match, in the
  // order of preference, else the combination that went furthest (the first
  // of those on a tie) is the one named. A combination that differs from one
  // already run only in inputs that run never read before it ended or
  // parted from the capture is that run again, and is not booted: it comes
  // after that run, which is named before it wherever both would be.
  struct Done {
    NonBusInputs inputs;
    PchReads read;
    std::size_t result;
  };
  std::vector<Done> done;
  std::optional<Run> best;
  std::size_t best_index = 0;
  for (const NonBusInputs& inputs : with_pch_inputs(all_non_bus_inputs(places), search)) {
    const Done* same = nullptr;
    for (const Done& d : done) {
      if (same_run(inputs, d.inputs, d.read)) {
        same = &d;
        break;
      }
    }
    if (same) {
      CombinationResult result = report.combinations[same->result];
      result.inputs = inputs;
      report.combinations.push_back(std::move(result));
      continue;
    }
    sim::BoardConfig config;
    sim::CmosContents cmos;
    apply_pch_inputs(inputs, search, config, cmos);
    sim::BootPlan plan;
    apply_inputs(inputs, config, plan);
    Run run = boot_against(config, cmos, plan, executor, kept, report.view, true);
    CombinationResult result;
    result.inputs = inputs;
    result.matched = run.cursor;
    const bool match = run.matches(kept.size());
    if (!match) {
      // Where it went wrong, without the annotation (only the best gets that).
      models::Divergence d;
      if (run.cursor < kept.size()) {
        models::ShownAccess c;
        c.line = kept[run.cursor].line;
        d.captured = c;
      }
      result.divergence = d;
    }
    report.combinations.push_back(std::move(result));
    done.push_back({inputs, pch_reads(run.board->trace(), run.diverged_seq, acpi_base),
                    report.combinations.size() - 1});
    const bool better = !best || (match && best->diverged) ||
                        (best->diverged && !match && run.cursor > best->cursor);
    if (better) {
      best = std::move(run);
      best_index = report.combinations.size() - 1;
    }
  }
  // A capture that parts from the module at once may have begun after the
  // module did, as an analyzer whose trigger came late: held against a later
  // cycle of the module, it may match to its end.
  if (best->diverged && best->cursor < kLateTrigger && !kept.empty()) {
    // Every combination on its own: the runs that parted at once read
    // nothing, so the search above did not tell them apart.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < report.combinations.size(); ++i) {
      CombinationResult& c = report.combinations[i];
      sim::BoardConfig config;
      sim::CmosContents cmos;
      apply_pch_inputs(c.inputs, search, config, cmos);
      sim::BootPlan plan;
      apply_inputs(c.inputs, config, plan);
      const Run alone = boot_against(config, cmos, plan, executor, {}, report.view, false);
      for (unsigned candidate :
           late_candidates(alone.board->trace(), kept, report.view, kLateCandidates)) {
        Run run = boot_against(config, cmos, plan, executor, kept, report.view, true, candidate);
        if (!run.matches(kept.size()) || run.skipped_before == 0) continue;
        c.matched = kept.size();
        c.divergence.reset();
        if (!found) {
          found = i;
          best = std::move(run);
        }
        break;
      }
    }
    if (found) {
      best_index = *found;
      const std::vector<std::string> meanings = meaning::annotate_accesses(*best->board);
      const sim::Access& first = best->board->trace()[best->aligned_seq - 1];
      report.late_start =
          CheckReport::LateStart{best->aligned_seq, kept.front().line,
                                 ShownAccess{kept.front().line, best->aligned_seq, first,
                                             meanings[best->aligned_seq - 1]}};
    }
  }
  report.best = best_index;
  report.places = places;
  const models::NonBusInputs& inputs = report.combinations[best_index].inputs;
  const std::function<bool(const Access&)> in_view = [view = report.view](const Access& x) {
    return view.sees(x.space, x.address);
  };
  // The capture's line where a run parted from it; 0 where the capture
  // had ended or the run did not part.
  const auto line_of = [&](const Run& run) -> std::uint64_t {
    return run.diverged && run.cursor < kept.size() ? kept[run.cursor].line : 0;
  };
  const auto sources_of = [&](const Run& run, std::uint64_t seq, std::uint64_t line) {
    return meaning::Sources::of_capture(run.board->trace(), in_view, seq, line);
  };
  if (best->diverged && best->cursor < kept.size()) {
    report.divergence_ps = kept[best->cursor].t_ps;
    report.divergence_wires = wires.around(kept[best->cursor].line, kWiresBefore);
  }
  report.timing = bus_timing(kept, best->diverged ? best->cursor : kept.size());
  board_sections(report.view, acpi_base, report.sections_captured, report.sections_simulated);
  if (!report.compared()) {
    // No access of the capture was the module's: no finding, board or
    // summary would come from it.
    if (best->diverged)
      report.combinations[best_index].divergence = describe_divergence(
          kept, *best, races, sources_of(*best, best->diverged_seq, line_of(*best)));
    outcome.report = std::move(report);
    return outcome;
  }

  // What the capture shows ends where the module parted from it: past that
  // only the simulated board answered, so nothing there is found or emitted.
  const std::uint64_t shown_until = best->diverged_seq;  // 0: the whole boot
  if (report.view.sees(Space::Io, 0x25D)) {
    for (const EcGiveUp& g : ec_give_ups(best->board->trace(), shown_until))
      report.findings.push_back(give_up_sentence(g));
  }
  for (const Access& x : best->board->trace()) {
    if (shown_until != 0 && x.seq >= shown_until) break;
    if (x.space == Space::Io && x.address == 0x73 && x.dir == Dir::Write && x.reg == "CMOS[0xF8]" &&
        x.value == 0xA5 && report.view.sees(Space::Io, 0x73)) {
      report.findings.push_back("the CMOS signature was missing: the module restored the defaults");
      break;
    }
  }

  // The board the reads showed. Replayed on it, the module's accesses are
  // named by what the capture showed (the windows it read open decode the
  // EC), not by the simulated board's registers; booted on its own, it is
  // held against the capture.
  Inferred inferred = infer_board(*best, shown_until, command.settings, inputs);
  report.approximations = inferred.approximations;
  auto config = inputs::make_board_config(inferred.settings, {});
  sim::BootPlan plan;
  plan.memory_installs = inputs.callback_ran || inputs.notify_fails ? 1 : 0;
  plan.runs_from = inputs.runs_from;
  std::optional<Run> named;
  if (config) {
    named = boot_against(*config.value, inferred.cmos, plan, executor, kept, report.view, true);
    // Answered by the capture, it takes the same path; should it not, the
    // simulated board's names are the only ones that follow the capture.
    if (named->cursor != best->cursor || named->diverged != best->diverged ||
        named->diverged_seq != best->diverged_seq)
      named.reset();
  }
  Run& namer = named ? *named : *best;
  const meaning::Sources sources = sources_of(namer, namer.diverged_seq, line_of(namer));
  if (best->diverged)
    report.combinations[best_index].divergence = describe_divergence(kept, namer, races, sources);
  if (config) {
    Run own = boot_against(*config.value, inferred.cmos, plan, executor, kept, report.view, false);
    if (own.diverged)
      report.emitted_difference =
          describe_divergence(kept, own, races, sources_of(own, own.diverged_seq, line_of(own)));
    models::BootInput input;
    // Past a divergence this boot runs on the simulated board's answers alone.
    const auto& diverged = report.combinations[best_index].divergence;
    input.name = !diverged ? std::string("the boot the capture shows")
                 : diverged->captured
                     ? "a boot on its own of the board the capture shows before " +
                           capture::capture_place(report.format, diverged->captured->line)
                     : std::string("a boot on its own of the board the capture shows");
    input.executor = executor.name();
    input.runs_from = inputs.runs_from;
    input.cmos_before = inferred.cmos;
    report.summary = models::summarize(*own.board, own.result, input);
    // The board below ends where the capture stops showing it: the first
    // place the replay or this boot parted from it.
    const bool own_first =
        own.diverged_seq != 0 && (namer.diverged_seq == 0 || own.diverged_seq < namer.diverged_seq);
    report.summary->sources = own_first ? sources_of(own, own.diverged_seq, line_of(own))
                                        : sources_of(own, namer.diverged_seq, line_of(namer));
  }
  report.emitted_board = toml_text(inferred, inputs, report, report.emitted_difference);
  if (command.output.html) {
    report.captured = name_capture(every.entries(), kept, namer, sources);
    report.replay = std::move(namer.board);
    report.sources = sources;
  }
  outcome.report = std::move(report);
  return outcome;
}

}  // namespace tarvik::check
