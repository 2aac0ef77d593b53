// The boot and run commands once their options are read: the boots, each
// printed as text, JSON or the HTML page, the NVRAM file, and a run's
// expectations and result.
#include "cli/Commands.h"

#include <algorithm>
#include <memory>

#include "cli/Expectations.h"
#include "inputs/Files.h"
#include "inputs/Nvram.h"
#include "report/HtmlReport.h"
#include "report/SummaryJson.h"
#include "report/SummaryText.h"

namespace tarvik::cli {
namespace {

using report::ansi::kGreen;
using report::ansi::kRed;

void error_line(std::ostream& err, const std::string& message) {
  err << "tarvik-sim: error: " << inputs::printable(message, true) << '\n';
}

struct BootRun {
  std::unique_ptr<sim::Board> board;
  models::Summary summary;
};

// One boot, printed as it is asked for.
// `where_field` names the setting of where the module runs in an error.
std::optional<BootRun> boot_and_print(const inputs::BoardSettings& settings,
                                      models::BootInput& input, sim::Executor& executor,
                                      const models::OutputOptions& output, std::ostream& out,
                                      std::ostream& err, report::HtmlReport& html,
                                      const std::string& where_field) {
  auto config = inputs::make_board_config(settings, input.variant);
  if (!config) {
    error_line(err, config.error.what);
    return std::nullopt;
  }
  const auto where = inputs::runs_from_on(settings, executor);
  if (!where) {
    error_line(err, where_field + where.error.what);
    return std::nullopt;
  }
  input.executor = executor.name();
  input.runs_from = *where.value;
  BootRun run;
  run.board = std::make_unique<sim::Board>(*config.value, input.cmos_before);
  sim::BootPlan plan;
  plan.memory_installs = input.variant.memory_installs;
  plan.runs_from = input.runs_from;
  const sim::BootResult result = executor.boot(*run.board, plan);
  if (run.board->trace().empty() && !result.faults.empty()) {
    // Nothing ran at all: the image is not one the executor can start.
    error_line(err, "cannot boot " + input.executor + ": " + result.faults.front());
    return std::nullopt;
  }
  run.summary = models::summarize(*run.board, result, input);

  if (output.html) {
    html.add_boot(*run.board, run.summary, settings, output.trace);
  } else if (output.json) {
    out << report::boot_header_json(input, settings).dump() << '\n';
    if (output.trace != meaning::TraceDetail::None) {
      const auto meanings = meaning::annotate_accesses(*run.board);
      const auto& trace = run.board->trace();
      for (std::size_t i = 0; i < trace.size(); ++i) {
        if (output.trace == meaning::TraceDetail::Summary && meaning::is_bookkeeping(trace[i]))
          continue;
        out << report::access_json(trace[i], meanings[i]).dump() << '\n';
      }
    }
    out << report::summary_json(run.summary).dump() << '\n';
  } else {
    if (output.trace != meaning::TraceDetail::None) {
      out << "Access trace of " << inputs::printable(input.name) << ": "
          << report::access_counts(run.summary.accesses, run.summary.events) << '\n';
      report::print_trace_text(out, meaning::trace_lines(*run.board, output.trace), output.style);
    }
    report::print_summary_text(out, run.summary, output.style);
  }
  return run;
}

}  // namespace

int run_boot_command(const BootCommand& command, std::ostream& out, std::ostream& err) {
  inputs::InputError error;
  std::optional<sim::CmosContents> cmos;
  // Checked before the boot: a file that cannot be replaced is an error
  // now, not after the whole boot has been printed.
  inputs::ReplacedFile nvram;
  if (command.nvram) {
    const std::string why = nvram.open(*command.nvram);
    if (!why.empty()) {
      error_line(err, "--nvram " + why);
      return inputs::kExitUsage;
    }
  }
  if (command.nvram && !nvram.existed()) {
    // A board whose battery has never held anything.
    cmos = sim::CmosContents::blank();
  } else {
    cmos = inputs::load_cmos(
        command.nvram ? inputs::CmosSource{inputs::CmosSource::Kind::File, *command.nvram}
                      : command.cmos,
        error);
  }
  if (!cmos) {
    error_line(err, error.format() + (command.nvram ? "\n  (the NVRAM file is left as it is; "
                                                      "remove it to start from a blank CMOS)"
                                                    : ""));
    return inputs::kExitUsage;
  }
  if (command.variant.request) inputs::set_request_bit(*cmos);

  std::string why;
  auto executor = inputs::make_executor(command.executor, why);
  if (!executor) {
    error_line(err, why);
    return inputs::kExitUsage;
  }
  models::BootInput input;
  input.variant = command.variant;
  input.cmos_before = *cmos;
  report::HtmlReport html("tarvik-sim boot");
  auto run = boot_and_print(command.board, input, *executor, command.output, out, err, html,
                            "--runs-from: ");
  if (!run) return inputs::kExitUsage;

  if (command.nvram) {
    const std::string failed = nvram.commit(inputs::cmos_file_text(run->board->cmos()));
    if (!failed.empty()) {
      error_line(err, "NVRAM " + *command.nvram + ": " + failed);
      return inputs::kExitUsage;
    }
    const std::string note =
        "NVRAM  " + inputs::printable(*command.nvram) + (nvram.existed() ? " updated" : " created");
    if (command.output.html) {
      html.add_note(note);
    } else if (!command.output.json) {
      out << note << '\n';
    }
  }
  if (command.output.html) html.write(out);
  return run->summary.clean() ? inputs::kExitOk : inputs::kExitFindings;
}

int run_scenario_command(const RunCommand& command, std::ostream& out, std::ostream& err) {
  inputs::LoadedScenario loaded = inputs::load_scenario(command.scenario);
  if (!loaded.scenario) {
    error_line(err, loaded.error.format());
    return inputs::kExitUsage;
  }
  const inputs::Scenario& scenario = *loaded.scenario;
  inputs::ExecutorChoice choice;
  choice.kind = command.executor.value_or(scenario.executor.value_or(inputs::ExecutorKind::Image));
  choice.image_path = command.image_path;
  if (command.image_given && choice.kind == inputs::ExecutorKind::Native) {
    error_line(err, "--image does nothing with the native executor (" +
                        std::string(command.executor ? "--executor native"
                                                     : scenario.file + ": executor") +
                        ")");
    return inputs::kExitUsage;
  }
  std::string why;
  auto executor = inputs::make_executor(choice, why);
  if (!executor) {
    error_line(err, why);
    return inputs::kExitUsage;
  }
  inputs::BoardSettings board = scenario.board;
  if (command.runs_from) board.runs_from = command.runs_from;
  const std::string where_field =
      command.runs_from ? std::string("--runs-from: ") : scenario.file + ": board.runs_from: ";
  if (const auto where = inputs::runs_from_on(board, *executor); !where) {
    error_line(err, where_field + where.error.what);
    return inputs::kExitUsage;
  }
  const models::Style& style = command.output.style;
  const bool text = !command.output.json && !command.output.html;
  report::HtmlReport html("tarvik-sim run " + scenario.file);
  if (!scenario.description.empty()) html.add_note(scenario.description);
  if (text) {
    out << "Scenario " << inputs::printable(scenario.file);
    if (!scenario.description.empty()) out << ": " << inputs::printable(scenario.description);
    out << '\n';
  }

  inputs::InputError error;
  std::optional<sim::CmosContents> cmos = inputs::load_cmos(scenario.cmos, error);
  if (cmos) {
    for (const auto& [cell, value] : scenario.cmos_cells) cmos->bytes[cell] = value;
  }
  unsigned failed = 0, checked = 0, faulted = 0;
  for (std::size_t i = 0; i < scenario.boots.size() && cmos; ++i) {
    const inputs::ScenarioBoot& boot = scenario.boots[i];
    if (boot.cmos) cmos = inputs::load_cmos(*boot.cmos, error);
    if (!cmos) break;
    models::BootInput input;
    input.index = static_cast<unsigned>(i + 1);
    input.name = boot.name;
    input.variant = boot.variant;
    input.cmos_before = *cmos;
    if (boot.variant.request) inputs::set_request_bit(input.cmos_before);
    auto run = boot_and_print(board, input, *executor, command.output, out, err, html, where_field);
    if (!run) return inputs::kExitUsage;
    if (!run->summary.faults.empty()) ++faulted;
    // The battery-backed bank is all that survives into the next boot.
    cmos = run->board->cmos();
    if (!boot.expect) continue;

    const auto results = check_expectation(*boot.expect, *run->board, run->summary);
    report::Json checks = report::Json::array();
    for (const auto& r : results) {
      ++checked;
      if (!r.ok) ++failed;
      checks.push_back(
          {{"what", r.what}, {"expected", r.expected}, {"actual", r.actual}, {"ok", r.ok}});
      if (text) {
        out << (r.ok ? report::paint(style, kGreen, "  ok    ")
                     : report::paint(style, kRed, "  FAIL  "))
            << r.what << " = " << r.actual;
        if (!r.ok) out << ", expected " << r.expected;
        out << '\n';
      }
    }
    const bool all_ok =
        std::all_of(results.begin(), results.end(), [](const auto& r) { return r.ok; });
    if (command.output.html) html.add_expectations(checks, all_ok);
    if (command.output.json) {
      report::Json j;
      j["type"] = "expect";
      j["boot"] = input.index;
      j["ok"] = all_ok;
      j["checks"] = checks;
      out << j.dump() << '\n';
    }
  }
  if (!cmos) {
    error_line(err, error.format());
    return inputs::kExitUsage;
  }

  const bool ok = failed == 0 && faulted == 0;
  if (command.output.json || command.output.html) {
    report::Json j;
    j["type"] = "result";
    j["scenario"] = scenario.file;
    j["boots"] = scenario.boots.size();
    j["checks"] = checked;
    j["failed"] = failed;
    j["faulted_boots"] = faulted;
    j["ok"] = ok;
    if (command.output.html) {
      html.set_result(j);
      html.write(out);
    } else {
      out << j.dump() << '\n';
    }
  } else {
    out << '\n'
        << (ok ? report::paint(style, kGreen, "PASS") : report::paint(style, kRed, "FAIL")) << "  "
        << scenario.boots.size() << (scenario.boots.size() == 1 ? " boot, " : " boots, ") << checked
        << (checked == 1 ? " expectation, " : " expectations, ") << failed << " failed";
    if (faulted)
      out << ", " << faulted << (faulted == 1 ? " boot" : " boots") << " with executor faults";
    out << '\n';
  }
  return ok ? inputs::kExitOk : inputs::kExitFindings;
}

}  // namespace tarvik::cli
