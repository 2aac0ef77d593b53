// Writes HTML reports of boots that the shipped module never produces, for
// the browser test to load: a board whose EC is hit by bytes it cannot take
// (breaches), and a boot compared with a capture that parts from it.
// Each page comes with the JSON the test checks it against.
//   report_fixtures OUTDIR
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "models/Summary.h"
#include "report/HtmlReport.h"
#include "report/SummaryJson.h"

namespace {

using namespace tarvik;
using report::Json;

struct Booted {
  std::unique_ptr<sim::Board> board;
  sim::BootResult result;
  models::BootInput input;
};

Booted native_boot(const inputs::BoardSettings& settings, const inputs::BootVariant& variant) {
  Booted b;
  b.input.variant = variant;
  b.input.executor = "native";
  b.input.cmos_before = sim::CmosContents::blank();
  const auto config = inputs::make_board_config(settings, variant);
  b.board = std::make_unique<sim::Board>(*config.value, b.input.cmos_before);
  sim::BootPlan plan;
  b.result = sim::make_native_executor()->boot(*b.board, plan);
  return b;
}

void write_jsonl(const std::string& path, const Booted& b, const models::Summary& summary,
                 const inputs::BoardSettings& settings) {
  std::ofstream out(path);
  out << report::boot_header_json(b.input, settings).dump() << '\n';
  const auto meanings = meaning::annotate_accesses(*b.board);
  const auto& trace = b.board->trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    out << report::access_json(trace[i], meanings[i]).dump() << '\n';
  out << report::summary_json(summary).dump() << '\n';
}

// After the module is done, two EC RAM write commands back to back with
// interrupts on: the second lands while the EC still holds the first.
void breach_fixture(const std::string& dir) {
  inputs::BoardSettings settings;
  settings.ec_busy_polls = 3;
  Booted b = native_boot(settings, {});
  b.board->io_write(0x25D, 8, 0x81);
  b.board->io_write(0x25D, 8, 0x81);
  const models::Summary summary = models::summarize(*b.board, b.result, b.input);
  report::HtmlReport report("EC breach");
  report.add_boot(*b.board, summary, settings, meaning::TraceDetail::Full);
  std::ostringstream page;
  report.write(page);
  std::ofstream(dir + "/breach.html") << page.str();
  write_jsonl(dir + "/breach.jsonl", b, summary, settings);
}

// A capture of the same boot with another program's port 0x80 writes in it,
// and one CMOS value that differs from what the module wrote.
void check_fixture(const std::string& dir) {
  inputs::BoardSettings settings;
  Booted b = native_boot(settings, {});
  const models::Summary summary = models::summarize(*b.board, b.result, b.input);
  const auto meanings = meaning::annotate_accesses(*b.board);

  report::CheckView check;
  check.capture_name = "hand-made capture";
  std::uint64_t index = 0;
  auto other_code = [&] {
    sim::Access a;
    a.space = sim::Space::Io;
    a.dir = sim::Dir::Write;
    a.width = 8;
    a.address = 0x80;
    a.value = 0x42;
    a.device = "unclaimed";
    check.capture.push_back({++index, a, "port 0x0080 <- 0x42  POST code", true});
  };
  other_code();
  std::uint64_t diverging_seq = 0;
  for (const sim::Access& a : b.board->trace()) {
    if (!sim::is_bus(a)) continue;
    if (a.seq == 20) other_code();
    sim::Access captured = a;
    std::string meaning = meanings[a.seq - 1];
    if (diverging_seq == 0 && a.device == "rtc" && a.dir == sim::Dir::Write &&
        a.reg == "CMOS[0xE8]") {
      captured.value ^= 0x01;
      meaning = "CMOS[0xE8] <- " + sim::hex(captured.value, 2);
      diverging_seq = a.seq;
      check.divergence_seq = a.seq;
      check.divergence_capture = index + 1;
      check.explanation = "the capture writes " + sim::hex(captured.value, 2) +
                          " to CMOS[0xE8], the module " + sim::hex(a.value, 2);
    }
    check.capture.push_back({++index, captured, meaning, false});
  }
  report::HtmlReport report("check against a capture");
  report.add_boot(*b.board, summary, settings, meaning::TraceDetail::Full);
  report.add_check(check);
  std::ostringstream page;
  report.write(page);
  std::ofstream(dir + "/check.html") << page.str();
  Json expected = {{"seq", *check.divergence_seq},
                   {"capture", *check.divergence_capture},
                   {"captured", check.capture.size()},
                   {"skipped", Json::array()}};
  for (const auto& c : check.capture)
    if (c.skipped) expected["skipped"].push_back(c.index);
  std::ofstream(dir + "/check.json") << expected.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: report_fixtures OUTDIR\n";
    return 2;
  }
  breach_fixture(argv[1]);
  check_fixture(argv[1]);
  return 0;
}
