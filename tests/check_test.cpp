// tarvik-sim check: captured boots held against the module, the board a
// capture describes, and what the tool says about captures it cannot read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BoardProfiles.h"
#include "RandomBoard.h"
#include "ToolRun.h"
#include "check/Check.h"
#include "check/Selection.h"
#include "inputs/Scenario.h"
#include "report/CheckOutput.h"
#include "report/HtmlReport.h"
#include "report/SummaryJson.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;
using capture::CaptureView;
using check::CheckCommand;
using models::CheckReport;
using models::NonBusInputs;
using test::Outcome;
using test::slurp;
using test::TempDir;

// The reverse of join_lines: "a\nb\n" gives two lines, with no empty one after the last newline,
// and a last line without a newline still counts. Element i is therefore line i + 1 of the text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends each line with a newline, the last one too. As long as no element holds a newline of its
// own, element i becomes line i + 1 of the file, which is the number the tests expect check to
// report.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A boot as `boot --format json` writes its accesses, one line each.
std::vector<std::string> capture_lines(const sim::Board& board) {
  std::vector<std::string> lines;
  for (const sim::Access& a : board.trace()) lines.push_back(report::access_json(a, "").dump());
  return lines;
}

// A finished boot and its capture. The board is kept so that a test can compare its trace with a
// later boot, while tests alter copies of the lines and leave these as they are.
struct Booted {
  std::unique_ptr<sim::Board> board;
  std::vector<std::string> lines;
};

// Runs one boot on a new board and records it. With no place given, plan.runs_from stays empty and
// the test makes no demand about where the module runs. The executor's own result is dropped: the
// tests judge the trace alone.
Booted boot(const sim::BoardConfig& config, const sim::CmosContents& cmos, sim::Executor& executor,
            unsigned installs = 1, std::optional<sim::RunsFrom> runs_from = std::nullopt) {
  Booted b;
  b.board = std::make_unique<sim::Board>(config, cmos);
  sim::BootPlan plan;
  plan.memory_installs = installs;
  plan.runs_from = runs_from;
  executor.boot(*b.board, plan);
  b.lines = capture_lines(*b.board);
  return b;
}

// The bus cycles of a trace inside a view, as (space, dir, width, address, value).
std::vector<std::string> bus_in_view(const sim::Trace& trace, const CaptureView& view) {
  std::vector<std::string> out;
  for (const auto& a : trace) {
    // Leaves out what is no bus cycle and what the view does not see. The text built below also
    // omits sequence numbers, devices and register names, so two boots compare equal when the same
    // cycles ran in the same order, whatever lay between them.
    if (!sim::is_bus(a) || !view.sees(a.space, a.address)) continue;
    out.push_back(std::string(to_string(a.space)) + " " + std::string(to_string(a.dir)) +
                  std::to_string(a.width) + " " + sim::hex(a.address, 8) + " " + sim::hex(a.value));
  }
  return out;
}

CheckReport check(const std::string& path, const sim::BoardConfig& board,
                  const sim::CmosContents& cmos, sim::Executor& executor,
                  std::optional<CaptureView> view = std::nullopt) {
  CheckCommand command;
  command.capture = path;
  command.board = board;
  command.cmos = cmos;
  command.view = std::move(view);
  auto outcome = check::run_check(command, executor);
  EXPECT_TRUE(outcome.report) << outcome.error.format();
  return outcome.report ? *outcome.report : CheckReport{};
}

// The capture line at which the best combination parts from the module. Lines count from 1, so 0
// is free to mean that there is no such line: the capture matched, or the divergence has no
// captured access to point to, as when the capture simply ends.
std::uint64_t divergence_line(const CheckReport& r) {
  const auto& d = r.combinations[r.best].divergence;
  return d && d->captured ? d->captured->line : 0;
}

// The line of the first capture object that satisfies `pick` (from 1).
std::size_t find_line(const std::vector<std::string>& lines,
                      const std::function<bool(const nlohmann::json&)>& pick) {
  // Each line up to the hit is parsed, so those lines have to be valid JSON by themselves. The
  // result is i + 1, a line number; callers that index the vector subtract 1 again.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (pick(nlohmann::json::parse(lines[i]))) return i + 1;
  }
  // Marks the test as failed but lets it run on, with 0 as the result, a number no line has.
  ADD_FAILURE() << "no such line in the capture";
  return 0;
}

// Builds a predicate for find_line. Addresses are compared as text, so they must be written as the
// captures write them: four digits for a port ("0x0073"), eight for memory ("0xE00F8002"). The
// register name counts only when one is given. The strings are captured by value because the
// predicate outlives this call.
auto access_at(const std::string& address, const std::string& dir, const std::string& reg = "") {
  return [=](const nlohmann::json& j) {
    return j["type"] == "access" && j["address"] == address && j["dir"] == dir &&
           (reg.empty() || j["reg"] == reg);
  };
}

// Used with valid_with_request() for both sides of many tests: the capture is made on this board
// and checked against it, so a divergence can come only from what the test did to the lines in
// between.
sim::BoardConfig s3_board() { return sim::BoardConfig::h_pch().s3_resume(); }
sim::CmosContents valid_with_request() {
  auto cmos = sim::CmosContents::valid_defaults();
  // Bit 0 of this byte is the request the callback looks for. Setting it with an OR keeps the
  // other bits of the default contents.
  cmos.bytes[0xF1] |= 1;
  return cmos;
}

// ---- altered captures ------------------------------------------------------------

enum class Expect { DivergesHere, SteeredHere, Matches };

// One change to a sound capture and the result it must lead to. `where` picks the line to start
// from, `alter` makes the change and returns the line number to look for, and `expect` says in
// which part of the result that number must appear.
struct Alteration {
  const char* name;
  std::function<bool(const nlohmann::json&)> where;
  // Changes the capture at the chosen line (index into `lines`); returns
  // the line the result must name, from 1.
  std::function<std::size_t(std::vector<std::string>&, std::size_t)> alter;
  // DivergesHere: the returned line is itself the captured access that the module does not make.
  // SteeredHere: the line is a read whose value sent the module down another path, so it must be
  // the last read before the divergence, not the divergence. Matches: the change must go
  // unnoticed, and the returned line is not used.
  Expect expect;
};

// Returns the changed line's number.
std::size_t set_value(std::vector<std::string>& lines, std::size_t i, const std::string& value) {
  // Parsing and dumping the line again changes the value alone and keeps the other keys. The new
  // value is stored as a string, in the hex notation of the lines around it.
  auto j = nlohmann::json::parse(lines[i]);
  j["value"] = value;
  lines[i] = j.dump();
  return i + 1;
}

TEST(CheckAlteredCaptures, DivergenceAtTheAlteredLineOrMatch) {
  const Alteration alterations[] = {
      // A read that sends the module down another path: the divergence
      // follows at once, and the read it follows is the altered one.
      {"signature read as missing", access_at("0x0073", "read", "CMOS[0xF8]"),
       [](auto& l, std::size_t i) { return set_value(l, i, "0x00"); }, Expect::SteeredHere},
      // A board answers every read of its device ID alike.
      {"device ID of no known PCH", access_at("0xE00F8002", "read"),
       [](auto& l, std::size_t i) {
         // All reads of the ID from line i on are changed, and `last` ends as the number of the
         // final one. With hits at indexes 4 and 9 it is 10. That is the read the module must have
         // made last before it parts from the capture, so the earlier ones would be the wrong line
         // to expect.
         std::size_t last = 0;
         for (std::size_t k = i; k < l.size(); ++k) {
           if (nlohmann::json::parse(l[k])["address"] == "0xE00F8002")
             last = set_value(l, k, "0xFFFF");
         }
         return last;
       },
       Expect::SteeredHere},
      {"EC status full where it was ready", access_at("0x025D", "read"),
       [](auto& l, std::size_t i) { return set_value(l, i, "0x02"); }, Expect::SteeredHere},
      {"EC RAM value written", access_at("0x025C", "write", "EC data"),
       [](auto& l, std::size_t i) {
         // the last EC data byte is the RAM value
         for (std::size_t k = l.size(); k-- > i;) {
           // The loop starts behind the last line and compares before it steps down, so it looks
           // at index i too and the unsigned counter never wraps. The first hit from the end is
           // the final write to the data port.
           auto j = nlohmann::json::parse(l[k]);
           if (j["address"] == "0x025C" && j["dir"] == "write") return set_value(l, k, "0x01");
         }
         // The line that `where` picked passes the same test, so the loop returns at index i at
         // the latest. This return gives the lambda a value on its formal last path, with the same
         // type as set_value's result.
         return std::size_t{0};
       },
       Expect::DivergesHere},
      {"a CMOS index write missing", access_at("0x0072", "write"),
       [](auto& l, std::size_t i) {
         l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
         return i + 1;  // the access that follows now has its line
       },
       Expect::DivergesHere},
      {"other code reads CMOS data in between", access_at("0x0072", "write"),
       [](auto& l, std::size_t i) {
         // The new line takes number i + 1 and the module's index write moves down by one. Port
         // 0x0073 is one the module uses, so the foreign read cannot be passed over the way the
         // write to port 0x80 in the last case is, and the comparison must stop at it.
         l.insert(l.begin() + static_cast<std::ptrdiff_t>(i),
                  R"({"space":"io","dir":"read","width":8,"address":"0x0073","value":"0x00"})");
         return i + 1;
       },
       Expect::DivergesHere},
      // Invisible to the module: a value it reads and ignores, and other
      // code's access at a port the module never uses.
      {"trailing read value", access_at("0xFDC73418", "read"),
       [](auto& l, std::size_t i) { return set_value(l, i, "0x12345678"); }, Expect::Matches},
      {"other code writes port 0x80", access_at("0x0072", "write"),
       [](auto& l, std::size_t i) {
         // The same insertion as in the case above, but at a port outside those the module uses,
         // so check has to skip it and still match. The two cases together pin down that skipping
         // goes by address.
         l.insert(l.begin() + static_cast<std::ptrdiff_t>(i),
                  R"({"space":"io","dir":"write","width":8,"address":"0x0080","value":"0x55"})");
         return i + 1;
       },
       Expect::Matches},
  };
  auto executor = sim::make_native_executor();
  const Booted good = boot(s3_board(), valid_with_request(), *executor);
  TempDir dir;
  {
    const CheckReport r = check(dir.write("good.jsonl", join_lines(good.lines)).string(),
                                s3_board(), valid_with_request(), *executor);
    // The unaltered capture has to match first. Without this, a divergence in the loop below could
    // have a cause other than the alteration, and the cases would prove nothing.
    ASSERT_TRUE(r.matches());
  }
  for (const Alteration& a : alterations) {
    SCOPED_TRACE(a.name);
    // Each case starts from a copy of the sound lines, so alterations do not add up. The check for
    // 0 has to come before `found - 1`, which would wrap around in an unsigned type.
    std::vector<std::string> lines = good.lines;
    const std::size_t found = find_line(lines, a.where);
    ASSERT_NE(found, 0u);
    const std::size_t line = a.alter(lines, found - 1);
    const CheckReport r = check(dir.write("altered.jsonl", join_lines(lines)).string(), s3_board(),
                                valid_with_request(), *executor);
    const auto& d = r.combinations[r.best].divergence;
    switch (a.expect) {
      case Expect::Matches:
        EXPECT_TRUE(r.matches());
        break;
      case Expect::SteeredHere:
        // Both parts are asserted, not just expected, because the next lines dereference them. The
        // altered read must be the last one the module made before it left the capture's path, and
        // the report has to say something about the cause.
        ASSERT_TRUE(d && d->last_read);
        EXPECT_EQ(d->last_read->line, line);
        EXPECT_FALSE(d->explanation.empty());
        break;
      case Expect::DivergesHere:
        ASSERT_TRUE(d);
        EXPECT_EQ(divergence_line(r), line);
        break;
    }
  }
}

// Writes a port access with just the five keys a capture line needs: no type, sequence number or
// register name, as a line from other code would look. Address and value are put in as given,
// between quotes.
std::string io_line(const char* dir, int width, const char* port, const char* value) {
  return std::string(R"({"space":"io","dir":")") + dir + R"(","width":)" + std::to_string(width) +
         R"(,"address":")" + port + R"(","value":")" + value + R"("})";
}

void insert_at(std::vector<std::string>& lines, std::size_t line, const std::string& text) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(line - 1), text);
}

TEST(CheckAlteredCaptures, ExplanationsNameTheCause) {
  auto executor = sim::make_native_executor();
  const Booted valid = boot(s3_board(), valid_with_request(), *executor);
  const Booted blank = boot(s3_board(), sim::CmosContents::blank(), *executor);
  sim::BoardConfig stuck_ec = s3_board();
  stuck_ec.ec.busy_polls = sim::kEcNever;
  const Booted stuck = boot(stuck_ec, valid_with_request(), *executor);
  const auto signature = access_at("0x0073", "read", "CMOS[0xF8]");
  const auto index_write = [](const char* value) {
    return [=](const nlohmann::json& j) {
      return j["address"] == "0x0072" && j["dir"] == "write" && j["value"] == value;
    };
  };
  struct Case {
    const char* name;
    const Booted& from;
    std::function<void(std::vector<std::string>&)> alter;
    std::vector<std::string> says;
    std::vector<std::string> never;
    std::string headline = "capture diverges at line ";  // how the verdict starts
  };
  const Case cases[] = {
      // Fed the signature the capture shows, the module keeps its settings,
      // yet the capture restores them: the capture and this module disagree,
      // whatever the CMOS held.
      {"valid signature, then the defaults written",
       blank,
       [&](auto& l) { set_value(l, find_line(l, signature) - 1, "0xA5"); },
       {"the module read the signature 0xA5 at line", "and kept its settings",
        "the capture is not consistent with this build of the module"},
       {"did not hold", "lost"}},
      {"signature missing, and no restore",
       valid,
       [&](auto& l) { set_value(l, find_line(l, signature) - 1, "0x00"); },
       {"the module read the signature as 0x00 at line", "and restored the defaults",
        "the capture is not consistent with this build of the module"},
       {"saw its settings as valid"}},
      // A status read as a word is no wait that ended sooner.
      {"EC status read with another width",
       valid,
       [&](auto& l) {
         const std::size_t at = find_line(l, access_at("0x025D", "read"));
         auto j = nlohmann::json::parse(l[at - 1]);
         j["width"] = 16;
         j["value"] = "0x0000";
         l[at - 1] = j.dump();
       },
       {"the capture shows a 16-bit read where the module reads 8 bits, at port 0x025D"},
       {"polling", "sooner"}},
      // Other code moves the configuration address between the module's
      // address write and its data read.
      {"configuration address changed under the module",
       valid,
       [&](auto& l) {
         const std::size_t at =
             find_line(l, [](const auto& j) { return j["value"] == "0x8000F8A4"; });
         insert_at(l, at + 1, io_line("write", 32, "0x0CF8", "0x80000000"));
       },
       {"other code's write of 0x80000000 (00:00.0 reg 0x00) to 0xCF8 at line",
        "between the module's address write of 0x8000F8A4 (00:1f.0 reg 0xA4) at line",
        "and its data access at line"},
       {}},
      // Other code's CMOS cell right after a valid signature: no restore.
      {"other code's CMOS cell after a valid signature",
       valid,
       [&](auto& l) {
         insert_at(l, find_line(l, signature) + 1, io_line("write", 8, "0x0072", "0x80"));
       },
       {"a cell outside the module's settings 0xE0-0xFF", "other code's access at the CMOS ports"},
       {"defaults written", "restore"}},
      // The capture's restore of 0xE0-0xE4, then something else.
      {"restore that stops partway",
       blank,
       [&](auto& l) { set_value(l, find_line(l, index_write("0xE5")) - 1, "0x00"); },
       {"the module went on restoring the defaults with CMOS index <- 0xE5",
        "the capture's restore stops after line"},
       {"no restore"}},
      // The module had not polled yet: no wait ended sooner.
      {"first EC status read missing",
       valid,
       [&](auto& l) {
         l.erase(l.begin() +
                 static_cast<std::ptrdiff_t>(find_line(l, access_at("0x025D", "read")) - 1));
       },
       {"the module reads the EC status before its next EC byte",
        "the capture holds no status read there"},
       {"kept polling", "sooner"}},
      // Polls after the callback's give-up are about that wait, not the
      // resume notice's before it.
      {"polls on after the callback gave up",
       stuck,
       [&](auto& l) {
         std::size_t last = 0;
         for (std::size_t i = 0; i < l.size(); ++i)
           if (access_at("0x025D", "read")(nlohmann::json::parse(l[i]))) last = i + 1;
         insert_at(l, last + 1, io_line("read", 8, "0x025D", "0x02"));
       },
       {"the module gave up on the EC after 50,000 status reads in a row found its input buffer "
        "full, but the capture shows it polling on at line"},
       {"resume notice", "; then "}},
      // A capture cut short, in the middle of the entry point, says so.
      {"capture cut short",
       valid,
       [](auto& l) { l.resize(l.size() / 4); },
       {"the capture ends"},
       {},
       "capture ends before the module does: all "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.from.lines;
    c.alter(lines);
    const CheckReport r = check(dir.write("c.jsonl", join_lines(lines)).string(), s3_board(),
                                valid_with_request(), *executor);
    ASSERT_FALSE(r.matches());
    const std::string& why = r.combinations[r.best].divergence->explanation;
    for (const auto& text : c.says) EXPECT_NE(why.find(text), std::string::npos) << why;
    for (const auto& text : c.never) EXPECT_EQ(why.find(text), std::string::npos) << why;
    const std::string headline = report::check_view(r).headline;
    EXPECT_EQ(headline.rfind(c.headline, 0), 0u) << headline;
    // However long the boot, the module's sequence number keeps its column.
    std::ostringstream text;
    report::print_check_text(text, r, {});
    for (const std::string& line : split_lines(text.str())) {
      if (line.rfind("    module #", 0) != 0) continue;
      const std::size_t digits = line.find_first_not_of("0123456789", 12);
      EXPECT_EQ(line[digits], ' ') << line;
    }
  }
}

// A capture of a sound board that parts from the module early, checked
// against a simulated board with blank CMOS and a hung EC: past the
// divergence only that board answered, so none of it is found or emitted.
TEST(CheckAlteredCaptures, NothingPastTheDivergenceIsFound) {
  auto executor = sim::make_native_executor();
  const Booted good = boot(s3_board(), valid_with_request(), *executor);
  std::vector<std::string> lines = good.lines;
  insert_at(lines, find_line(lines, access_at("0x0072", "write")),
            io_line("write", 8, "0x0072", "0x10"));
  sim::BoardConfig simulated = s3_board();
  simulated.ec.busy_polls = sim::kEcNever;
  TempDir dir;
  const CheckReport r = check(dir.write("c.jsonl", join_lines(lines)).string(), simulated,
                              sim::CmosContents::blank(), *executor);
  ASSERT_FALSE(r.matches());
  EXPECT_TRUE(r.findings.empty()) << r.findings.front();
  EXPECT_TRUE(r.approximations.empty()) << r.approximations.front().why;
  EXPECT_EQ(r.emitted_board.find("ec_stuck_after"), std::string::npos) << r.emitted_board;
  EXPECT_NE(r.emitted_board.find("ec = \"ok\""), std::string::npos) << r.emitted_board;
  EXPECT_NE(r.emitted_board.find("cmos_cells = {}"), std::string::npos) << r.emitted_board;
  // The summary is of that board's own boot, which goes on past the line.
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->input.name, "a boot on its own of the board the capture shows before line " +
                                       std::to_string(divergence_line(r)));
}

// ---- the inputs the bus does not show -------------------------------------------

// The page's capture side: every captured bus cycle once, in order, the
// module's named as the module's trace names them, other code's skipped,
// and the divergence placed on both sides.
TEST(CheckPage, CapturedLinesNamedAndDivergencePlaced) {
  auto executor = sim::make_native_executor();
  const Booted good = boot(s3_board(), valid_with_request(), *executor);
  std::vector<std::string> lines = good.lines;
  const std::size_t post = find_line(lines, access_at("0x0072", "write"));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(post - 1),
               R"({"space":"io","dir":"write","width":8,"address":"0x0080","value":"0x55"})");
  std::vector<std::string> altered = lines;
  const std::size_t wrong = find_line(altered, access_at("0x025C", "write"));
  set_value(altered, wrong - 1, "0x17");
  TempDir dir;
  for (const bool diverges : {false, true}) {
    SCOPED_TRACE(diverges ? "altered" : "matching");
    CheckCommand command;
    command.capture = dir.write("c.jsonl", join_lines(diverges ? altered : lines)).string();
    command.board = s3_board();
    command.cmos = valid_with_request();
    command.output.html = true;
    const auto outcome = check::run_check(command, *executor);
    ASSERT_TRUE(outcome.report);
    const CheckReport& r = *outcome.report;
    EXPECT_EQ(r.matches(), !diverges);
    ASSERT_TRUE(r.replay);
    const report::CheckView v = report::check_view(r);

    std::vector<std::uint64_t> bus_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto j = nlohmann::json::parse(lines[i]);
      if (j["space"] == "io" || j["space"] == "mem") bus_lines.push_back(i + 1);
    }
    ASSERT_EQ(v.capture.size(), bus_lines.size());
    const auto meanings = meaning::annotate_accesses(*good.board);
    for (std::size_t i = 0; i < v.capture.size(); ++i) {
      const models::CapturedAccess& c = v.capture[i];
      ASSERT_EQ(c.index, bus_lines[i]);
      EXPECT_EQ(c.skipped, c.index == post) << c.index;
      if (c.index == post) {
        EXPECT_EQ(c.meaning,
                  "port 0x0080 <- 0x55  nothing decodes this address on the simulated board");
      } else if (!diverges || c.index < wrong) {
        // Before the POST code its line is the trace's seq + 1, after it + 2.
        EXPECT_EQ(c.meaning, meanings[c.index - (c.index < post ? 1 : 2)]) << c.index;
      }
    }
    if (diverges) {
      EXPECT_EQ(v.divergence_capture, wrong);
      EXPECT_EQ(v.divergence_seq, wrong < post ? wrong : wrong - 1);  // the module's byte
      const auto row = std::find_if(v.capture.begin(), v.capture.end(),
                                    [&](const auto& c) { return c.index == wrong; });
      ASSERT_NE(row, v.capture.end());
      EXPECT_EQ(row->meaning, "EC data 0x17  resume notice data");
      EXPECT_EQ(v.headline.rfind("capture diverges at line " + std::to_string(wrong) + ":", 0), 0u);
    } else {
      EXPECT_FALSE(v.divergence_capture);
      // The host build keeps its stores: it stands for a module run from RAM.
      EXPECT_EQ(v.headline, "capture matches an S3 resume with the module run from RAM: " +
                                std::to_string(bus_lines.size() - 1) +
                                " accesses of the module, 1 other skipped");
      EXPECT_EQ(v.inputs.size(), 5u);
    }
  }
  // Without the page nothing beyond the module's accesses is kept.
  CheckCommand text;
  text.capture = dir.write("t.jsonl", join_lines(lines)).string();
  text.board = s3_board();
  text.cmos = valid_with_request();
  const auto plain = check::run_check(text, *executor);
  ASSERT_TRUE(plain.report);
  EXPECT_TRUE(plain.report->captured.empty());
  EXPECT_FALSE(plain.report->replay);
}

// A long capture: the module's boot as CSV with runs of other code's
// accesses (POST codes, serial status reads) after every 4th of its
// accesses. The page folds each run into one entry, so its size does not
// grow with the capture's length.
TEST(CheckPage, LongRunsOfOtherCodeFoldAndThePageStaysSmall) {
  auto executor = sim::make_native_executor();
  const Booted good =
      boot(sim::BoardConfig::h_pch(), sim::CmosContents::valid_defaults(), *executor);
  constexpr std::uint64_t kRun = 40'000;
  auto csv = [&](std::uint64_t run) {
    std::string text = "space,dir,width,address,value\n";
    std::uint64_t bus = 0, runs = 0;
    for (const sim::Access& a : good.board->trace()) {
      if (!sim::is_bus(a)) continue;
      ((((((((text += to_string(a.space)) += ',') += a.dir == sim::Dir::Read ? "read" : "write") +=
           ',') += std::to_string(a.width)) += ',') += sim::hex(a.address)) += ',') +=
          sim::hex(a.value) + "\n";
      if (run == 0 || ++bus % 4 != 0) continue;
      ++runs;
      for (std::uint64_t i = 0; i < run; ++i)
        text += i % 2 ? "io,read,8,0x3FD,0x60\n" : "io,write,8,0x80,0x42\n";
    }
    return std::make_pair(text, runs);
  };
  TempDir dir;
  auto page = [&](const std::string& text, CheckReport& report) {
    CheckCommand command;
    command.capture = dir.write("long.csv", text).string();
    command.board = sim::BoardConfig::h_pch();
    command.cmos = sim::CmosContents::valid_defaults();
    command.output.html = true;
    auto outcome = check::run_check(command, *executor);
    EXPECT_TRUE(outcome.report) << outcome.error.format();
    if (!outcome.report) return std::string();
    report = std::move(*outcome.report);
    std::ostringstream out;
    report::print_check_html(out, report, {});
    return out.str();
  };
  CheckReport bare, long_report;
  const std::string bare_page = page(csv(0).first, bare);
  const auto [long_text, runs] = csv(kRun);
  ASSERT_GT(runs, 8u);
  const std::string long_page = page(long_text, long_report);
  EXPECT_GT(long_text.size(), 8'000'000u);
  EXPECT_TRUE(bare.matches());
  EXPECT_TRUE(long_report.matches());
  EXPECT_EQ(long_report.skipped, runs * kRun);

  const report::CheckView v = report::check_view(long_report);
  std::uint64_t folded = 0, bands = 0;
  for (const models::CapturedAccess& c : v.capture) {
    if (c.folded == 0) {
      EXPECT_FALSE(c.skipped) << c.index;
      continue;
    }
    ++bands;
    folded += c.folded;
    EXPECT_EQ(c.folded, kRun);
    EXPECT_EQ(c.last_index - c.index + 1, kRun);
    EXPECT_NE(c.meaning.find("io 0x0080 and io 0x03FD"), std::string::npos) << c.meaning;
  }
  EXPECT_EQ(bands, runs);
  EXPECT_EQ(folded, long_report.skipped);
  // Each band costs a row; the skipped accesses cost nothing.
  EXPECT_LT(long_page.size(), bare_page.size() + runs * 400) << long_page.size();
  EXPECT_NE(long_page.find("accesses of other code or outside the view"), std::string::npos);
}

// The page's capture rows of a checked report.
nlohmann::json capture_rows(const CheckReport& r) {
  report::HtmlReport page("t");
  page.add_boot(*r.replay, *r.summary, {}, meaning::TraceDetail::Full, r.sources);
  page.add_check(report::check_view(r));
  return page.data()["boots"][0]["check"]["capture"];
}

// Wherever other code's accesses fall, even a few after each of the module's
// (one short of a fold, each a row of its own), the page keeps single ones
// only up to a budget and folds the rest, and each of the module's waits
// stays one row with what came between its polls: the page grows with the
// module's accesses and not with the capture's. Every line is in exactly one
// row.
TEST(CheckPage, BoundedWhereverOtherCodesAccessesFall) {
  auto executor = sim::make_native_executor();
  sim::BoardConfig config = s3_board();
  config.ec.busy_polls = 600;
  const Booted good = boot(config, valid_with_request(), *executor);
  const std::string post = "io,write,8,0x80,0x42\n", serial = "io,read,8,0x3FD,0x60\n",
                    address = "io,write,32,0xCF8,0x8000F8A4\n";
  // The module's bus accesses as CSV, `run` after each of them; an address
  // write to 0xCF8 goes nowhere between the module's own and its data access.
  auto csv = [&](const std::vector<std::string>& run) {
    std::string text = "space,dir,width,address,value\n";
    for (const sim::Access& a : good.board->trace()) {
      if (!sim::is_bus(a)) continue;
      ((((((((text += to_string(a.space)) += ',') += a.dir == sim::Dir::Read ? "read" : "write") +=
           ',') += std::to_string(a.width)) += ',') += sim::hex(a.address)) += ',') +=
          sim::hex(a.value) + "\n";
      for (const std::string& line : run) {
        if (line == address && a.address == 0xCF8) continue;
        text += line;
      }
    }
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::string> run;
  };
  const std::vector<std::string> short_run = [&] {
    std::vector<std::string> lines;
    for (std::uint64_t i = 0; i + 1 < check::kFoldSkipped; ++i)
      lines.push_back(i % 2 ? serial : post);
    return lines;
  }();
  std::vector<std::string> fold_run = short_run;
  fold_run.push_back(serial);
  const Case cases[] = {
      {"nothing", {}},
      {"one access after each", {post}},
      {"one short of a fold after each", short_run},
      {"a fold after each", fold_run},
      {"address writes to 0xCF8 that no data access follows", {address, post, address}},
  };
  TempDir dir;
  std::size_t bare_rows = 0, bare_waits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = csv(c.run);
    CheckCommand command;
    command.capture = dir.write("c.csv", text).string();
    command.board = config;
    command.cmos = valid_with_request();
    command.output.html = true;
    const auto outcome = check::run_check(command, *executor);
    ASSERT_TRUE(outcome.report) << outcome.error.format();
    const CheckReport& r = *outcome.report;
    ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
    const nlohmann::json rows = capture_rows(r);
    ASSERT_FALSE(rows.empty());

    std::uint64_t next = 2, waits = 0, singles = 0;  // line 1 is the CSV's header
    for (const auto& row : rows) {
      ASSERT_EQ(row[0].get<std::uint64_t>(), next) << row.dump();
      next = row[1].get<std::uint64_t>() + 1;
      const std::string meaning = row[7];
      if (meaning.rfind("EC status read ", 0) == 0) ++waits;
      if (row[8] == 4) ++singles;
    }
    EXPECT_EQ(next - 1, static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_LE(singles, check::kMostSingleSkipped);
    if (c.run.empty()) {
      bare_rows = rows.size();
      bare_waits = waits;
      EXPECT_GE(waits, 5u);
      continue;
    }
    EXPECT_GT(r.skipped, check::kMostSingleSkipped);
    // What the page keeps while the capture streams by: the module's
    // accesses, a run between each two, and single ones within the budget.
    EXPECT_LE(r.captured.size(), 2 * r.module_accesses + check::kMostSingleSkipped + 1);
    EXPECT_EQ(waits, bare_waits);
    EXPECT_LE(rows.size(), 2 * bare_rows + check::kMostSingleSkipped + 1);
  }
}

// Past its budget of rows the page folds the rest of a capture into bands
// that count what they hold; the divergence keeps its own row.
TEST(CheckPage, PastTheRowBudgetAllButTheDivergenceFolds) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(sim::BoardConfig::h_pch(), sim::CmosContents::valid_defaults(), *executor);
  models::BootInput input;
  input.cmos_before = sim::CmosContents::valid_defaults();
  const models::Summary summary = models::summarize(*b.board, {}, input);
  report::CheckView check;
  sim::Access cmos;
  cmos.space = sim::Space::Io;
  cmos.dir = sim::Dir::Write;
  cmos.width = 8;
  cmos.address = 0x72;
  constexpr std::uint64_t kAccesses = 3 * report::kMostCaptureRows;
  constexpr std::uint64_t kDivergence = 2 * report::kMostCaptureRows + 7;
  for (std::uint64_t line = 1; line <= kAccesses; ++line) {
    const bool skipped = line % 3 == 0;
    check.capture.push_back({line, cmos, skipped ? "skipped" : "CMOS index", skipped});
  }
  check.divergence_capture = kDivergence;
  check.divergence_seq = 1;
  report::HtmlReport page("t");
  page.add_boot(*b.board, summary, {}, meaning::TraceDetail::Full);
  page.add_check(check);
  const nlohmann::json rows = page.data()["boots"][0]["check"]["capture"];
  ASSERT_EQ(rows.size(), report::kMostCaptureRows + 3);
  const auto& before = rows[report::kMostCaptureRows];
  const auto& diverging = rows[report::kMostCaptureRows + 1];
  const auto& after = rows[report::kMostCaptureRows + 2];
  EXPECT_EQ(before[0], report::kMostCaptureRows + 1);
  EXPECT_EQ(before[1], kDivergence - 1);
  EXPECT_EQ(before[2], kDivergence - 1 - report::kMostCaptureRows);
  EXPECT_EQ(before[8], 8);
  EXPECT_EQ(diverging[0], kDivergence);
  EXPECT_EQ(diverging[1], kDivergence);
  EXPECT_EQ(diverging[8], 0);
  EXPECT_EQ(after[0], kDivergence + 1);
  EXPECT_EQ(after[1], kAccesses);
  EXPECT_EQ(after[2], kAccesses - kDivergence);
  // The band says what it holds: accesses 40008-60000, a third of them skipped.
  EXPECT_EQ(after[7].get<std::string>(),
            "not drawn one by one: 19993 accesses, 13328 of them at the module's ports and "
            "addresses; the page draws at most 20000 rows of a capture");
}

TEST(CheckNonBusInputs, MatchingCombinationsAreTheOnesThatRan) {
  struct Case {
    const char* name;
    std::function<void(sim::BoardConfig&)> set;
    unsigned installs;
    std::set<std::string> boot_modes;
    std::set<std::string> callback;
    // Named in the headline and the emitted board: a normal boot wherever
    // one matches, S3 only when nothing else does.
    const char* named;
    const char* emitted_boot_mode;
  };
  const Case cases[] = {
      {"S3 resume with the request", [](auto&) {}, 1, {"S3"}, {"ran"}, "an S3 resume", "0x11"},
      // The bus cannot tell a failed GetBootMode from a boot that is not S3.
      {"not S3, request pending",
       [](auto& c) { c.boot_mode = 0; },
       1,
       {"not S3", "GetBootMode fails"},
       {"ran"},
       "a normal boot",
       "0x00"},
      {"GetBootMode failed",
       [](auto& c) { c.get_boot_mode_fails = 0x80000007u; },
       1,
       {"not S3", "GetBootMode fails"},
       {"ran"},
       "a normal boot",
       "0x00"},
      // Without the callback the boot mode is never asked for.
      {"no callback",
       [](auto&) {},
       0,
       {"S3", "not S3", "GetBootMode fails"},
       {"not run"},
       "a normal boot",
       "0x00"},
  };
  auto executor = sim::make_native_executor();
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig config = s3_board();
    c.set(config);
    const Booted b = boot(config, valid_with_request(), *executor, c.installs);
    const CheckReport r = check(dir.write("c.jsonl", join_lines(b.lines)).string(), s3_board(),
                                valid_with_request(), *executor);
    ASSERT_TRUE(r.matches());
    std::set<std::string> modes, callback, interrupts;
    for (const auto& combo : r.combinations) {
      if (combo.divergence) continue;
      modes.insert(std::string(models::boot_mode_name(combo.inputs.boot_mode)));
      callback.insert(combo.inputs.callback_ran ? "ran" : "not run");
      interrupts.insert(combo.inputs.interrupts_on ? "on" : "off");
    }
    EXPECT_EQ(modes, c.boot_modes);
    EXPECT_EQ(callback, c.callback);
    EXPECT_EQ(r.combinations[r.best].inputs.boot_mode == NonBusInputs::BootMode::S3,
              std::string(c.named) == "an S3 resume");
    EXPECT_EQ(report::check_view(r).headline.rfind(std::string("capture matches ") + c.named, 0),
              0u)
        << report::check_view(r).headline;
    EXPECT_NE(r.emitted_board.find(std::string("\nboot_mode = ") + c.emitted_boot_mode + "\n"),
              std::string::npos)
        << r.emitted_board;
    EXPECT_NE(r.emitted_board.find("\nboot_mode_fails = false\n"), std::string::npos);
    // The interrupt flag changes no bus cycle.
    EXPECT_EQ(interrupts, (std::set<std::string>{"on", "off"}));
  }
}

// ---- names from what the capture showed ---------------------------------------

// The document a written page carries in its script element.
nlohmann::json written_page_data(const std::string& page) {
  const std::string tag = "id=\"tarvik-data\">";
  const std::size_t at = page.find(tag) + tag.size();
  // The page writes each "<" of the data as \u003C, which JSON reads alike.
  return nlohmann::json::parse(page.substr(at, page.find("</script>", at) - at));
}

// The page's document for a boot, or for a check of a capture beside it.
nlohmann::json page_boot(const sim::Board& board, const models::Summary& summary) {
  report::HtmlReport page("t");
  page.add_boot(board, summary, {}, meaning::TraceDetail::Full);
  return page.data()["boots"][0];
}

// A check names what the capture showed, as the boot that made it named it.
// A complete capture of a boot, checked with the usual options of its board,
// gets the boot's lanes, meanings and EC bytes on both timelines, on every
// profile, even where the board's LPC window was open before the module ran
// and the check's simulated board has it closed. Only the words on who
// decodes a port change: in a check that is the simulated board's word.
TEST(CheckNames, EveryProfileAndAnOpenWindowNamedAsTheirBoot) {
  struct Case {
    std::string name;
    std::string profile;
    std::optional<std::uint32_t> open_slot0;  // the board's, not the check's
  };
  std::vector<Case> cases;
  for (const std::string& profile : sim::board_profile_names())
    cases.push_back({profile, profile, std::nullopt});
  cases.push_back({"window 0 open before the module", "default", 0x1C0241u});
  auto image = sim::make_image_executor();
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputs::BoardSettings settings;
    settings.profile = c.profile;
    auto check_board = inputs::make_board_config(settings, {});
    ASSERT_TRUE(check_board) << check_board.error.what;
    inputs::BoardSettings booted_settings = settings;
    booted_settings.lpc_slots[0] = c.open_slot0;
    auto board = inputs::make_board_config(booted_settings, {});
    ASSERT_TRUE(board);
    const auto runs_from = sim::board_profile_runs_from(c.profile);
    const Booted b = boot(*board.value, sim::CmosContents::valid_defaults(), *image, 1, runs_from);
    models::BootInput input;
    input.runs_from = runs_from;
    input.cmos_before = sim::CmosContents::valid_defaults();
    const nlohmann::json own = page_boot(*b.board, models::summarize(*b.board, {}, input));

    CheckCommand command;
    command.capture = dir.write("c.jsonl", join_lines(b.lines)).string();
    command.settings = settings;
    command.board = *check_board.value;
    command.cmos = sim::CmosContents::valid_defaults();
    command.output.html = true;
    const auto outcome = check::run_check(command, *image);
    ASSERT_TRUE(outcome.report) << outcome.error.format();
    const CheckReport& r = *outcome.report;
    ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
    std::ostringstream html;
    report::print_check_html(html, r, settings);
    const nlohmann::json checked = written_page_data(html.str())["boots"][0];

    // Who decodes a port is the simulated board's word in a check.
    auto as_boot = [](std::string meaning) {
      const std::string no_ec = ", no EC on the simulated board";
      if (const std::size_t k = meaning.find(no_ec); k != std::string::npos)
        meaning.replace(k, no_ec.size(), ", no EC");
      const std::string sim_board = "on the simulated board", own_board = "on this board";
      for (std::size_t k; (k = meaning.find(sim_board)) != std::string::npos;)
        meaning.replace(k, sim_board.size(), own_board);
      return meaning;
    };
    const auto& own_rows = own["lines"];
    const auto& module_rows = checked["lines"];
    ASSERT_EQ(module_rows.size(), own_rows.size());
    for (std::size_t i = 0; i < own_rows.size(); ++i) {
      SCOPED_TRACE("module row " + std::to_string(i));
      EXPECT_EQ(module_rows[i][3], own_rows[i][3]);
      EXPECT_EQ(as_boot(module_rows[i][7]), own_rows[i][7]);
      EXPECT_EQ(module_rows[i][8], own_rows[i][8]);  // nothing marked simulated
    }
    // The capture's side: its lines are the boot's bus rows, one each.
    std::vector<nlohmann::json> own_bus;
    for (const auto& row : own_rows)
      if (row[4] == "io" || row[4] == "mem") own_bus.push_back(row);
    const auto& captured = checked["check"]["capture"];
    ASSERT_EQ(captured.size(), own_bus.size());
    for (std::size_t i = 0; i < own_bus.size(); ++i) {
      SCOPED_TRACE("capture row " + std::to_string(i));
      EXPECT_EQ(captured[i][3], own_bus[i][3]);
      EXPECT_EQ(as_boot(captured[i][7]), own_bus[i][7]);
    }
    EXPECT_EQ(checked["ec_writes"], own["ec_writes"]);
    EXPECT_EQ(checked["summary"]["ec"], own["summary"]["ec"]);
    EXPECT_EQ(checked["summary"]["lpc"], own["summary"]["lpc"]);
    for (const auto& [part, from] : checked["summary"]["sources"].items())
      EXPECT_EQ(from, "capture") << part;
    EXPECT_EQ(checked["check"]["board_scope"],
              "The board below is a boot on its own of the board the whole capture shows.");

    // The lane is the register the module addresses, whoever took it.
    const auto& lanes = own["lanes"];
    for (const auto& row : own_rows) {
      const std::string lane = lanes[row[3].get<unsigned>()];
      if (row[4] != "io") continue;
      const std::string port = row[6];
      const std::map<std::string, std::string> lane_of_port = {{"0x0072", "CMOS"},
                                                               {"0x0073", "CMOS"},
                                                               {"0x025C", "EC"},
                                                               {"0x025D", "EC"},
                                                               {"0x025E", "board controller"},
                                                               {"0x025F", "board controller"}};
      const auto expected = lane_of_port.find(port);
      if (expected != lane_of_port.end()) {
        EXPECT_EQ(lane, expected->second) << row.dump();
      }
    }
  }
}

// Where the view does not see a part of the board, or the capture had
// parted from the module before it got there, the simulated board stood in:
// the text, the JSON and the page each say so for that part alone, and the
// module's accesses there are marked.
TEST(CheckNames, WhatTheSimulatedBoardSaidIsMarkedSimulated) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(s3_board(), sim::CmosContents::blank(), *executor);
  TempDir dir;
  const fs::path capture = dir.write("c.jsonl", join_lines(b.lines));
  std::vector<std::string> altered = b.lines;
  // The resume notice's data byte altered: the module parts from the
  // capture before it reaches CMOS, the callback and the EC RAM write.
  const std::size_t wrong = find_line(altered, access_at("0x025C", "write"));
  set_value(altered, wrong - 1, "0x17");
  const fs::path diverging = dir.write("d.jsonl", join_lines(altered));
  struct Case {
    const char* name;
    fs::path capture;
    std::optional<CaptureView> view;
    std::map<std::string, std::string> sources;
    std::vector<std::string> text;  // lines the board's text must hold
    const char* scope;              // the page's sentence on what the board below is
  };
  const std::string outside = "simulated: outside the view";
  const std::string past = "simulated past line " + std::to_string(wrong);
  const Case cases[] = {
      {"LPC bus view",
       capture,
       CaptureView::lpc_bus(),
       {{"lpc_bridge", outside},
        {"dmi", outside},
        {"pm", outside},
        {"cmos", outside},
        {"ec", "capture"},
        {"board_controller", "capture"},
        {"gpio", "capture"}},
       {"CMOS settings 0xE0-0xFF  signature valid  (" + outside + ")",
        "LPC windows          register    DMI mirror  (" + outside + ")", "EC"},
       "The board below is a boot on its own of the board the whole capture shows. Simulated, "
       "not the capture's: the LPC windows, the DMI mirrors, the PM registers, CMOS, outside the "
       "view."},
      {"divergence at the resume notice",
       diverging,
       std::nullopt,
       {{"lpc_bridge", "capture"},
        {"dmi", "capture"},
        {"pm", past},
        {"cmos", past},
        {"ec", past},
        {"board_controller", "capture"},
        {"gpio", "capture"}},
       {"CMOS settings 0xE0-0xFF  signature valid  (" + past + ")", "EC  (" + past + ")"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckCommand command;
    command.capture = c.capture.string();
    command.board = s3_board();
    command.cmos = sim::CmosContents::blank();
    command.view = c.view;
    command.output.html = true;
    const auto outcome = check::run_check(command, *executor);
    ASSERT_TRUE(outcome.report) << outcome.error.format();
    const CheckReport& r = *outcome.report;
    ASSERT_TRUE(r.summary);
    const nlohmann::json summary = report::summary_json(*r.summary);
    for (const auto& [part, from] : c.sources) EXPECT_EQ(summary["sources"][part], from) << part;
    std::ostringstream text;
    report::print_check_text(text, r, {});
    const auto lines = split_lines(text.str());
    for (const std::string& line : c.text)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << text.str();
    const report::CheckView v = report::check_view(r);
    if (c.scope != nullptr) {
      EXPECT_EQ(v.board_scope.rfind(c.scope, 0), 0u) << v.board_scope;
    } else {
      EXPECT_NE(v.board_scope.find("Simulated, not the capture's: the PM registers, CMOS, the "
                                   "EC, which the module reached past line " +
                                   std::to_string(wrong) + "."),
                std::string::npos)
          << v.board_scope;
    }
    // The module's accesses the capture did not answer are marked, and
    // only those.
    ASSERT_TRUE(r.replay);
    report::HtmlReport page("t");
    page.add_boot(*r.replay, *r.summary, {}, meaning::TraceDetail::Full, r.sources);
    const nlohmann::json data = page.data();
    for (const auto& row : data["boots"][0]["lines"]) {
      if (row[4] != "io" && row[4] != "mem") continue;
      const bool seen = c.view ? c.view->sees(row[4] == "io" ? sim::Space::Io : sim::Space::Mem,
                                              std::stoul(row[6].get<std::string>(), nullptr, 16))
                               : row[0].get<std::uint64_t>() < *v.divergence_seq;
      EXPECT_EQ((row[8].get<int>() & 16) != 0, !seen) << row.dump();
      EXPECT_EQ(row[7].get<std::string>().find("(simulated") != std::string::npos, !seen)
          << row.dump();
    }
  }
}

// ---- the board a capture describes ---------------------------------------------

// Loads an emitted board file and boots it as `run` would.
std::unique_ptr<sim::Board> run_emitted(const fs::path& file, sim::Executor& executor) {
  auto loaded = inputs::load_scenario(file.string());
  EXPECT_TRUE(loaded.scenario) << loaded.error.format();
  if (!loaded.scenario) return nullptr;
  const auto& s = *loaded.scenario;
  auto config = inputs::make_board_config(s.board, s.boots[0].variant);
  sim::CmosContents cmos = sim::CmosContents::blank();
  for (const auto& [cell, value] : s.cmos_cells) cmos.bytes[cell] = value;
  auto board = std::make_unique<sim::Board>(*config.value, cmos);
  sim::BootPlan plan;
  plan.memory_installs = s.boots[0].variant.memory_installs;
  const auto where = inputs::runs_from_on(s.board, executor);
  EXPECT_TRUE(where) << where.error.what;
  plan.runs_from = where.value;
  executor.boot(*board, plan);
  return board;
}

// ---- where the module runs ---------------------------------------------------------

// Captures of each executor with the module run from every place it can
// model, checked with the default options: each matches, only the place it
// ran from matches, the headline says so where that is not flash, and the
// emitted board boots it again on the default executor.
TEST(CheckRunsFrom, EveryPlaceMatchesAndIsNamed) {
  sim::BoardConfig slow_ec = sim::BoardConfig::h_pch();
  slow_ec.ec.busy_polls = 3;
  struct Board {
    const char* name;
    sim::BoardConfig config;
    sim::CmosContents cmos;
  };
  const Board boards[] = {
      {"normal boot", sim::BoardConfig::h_pch(), sim::CmosContents::blank()},
      {"S3 with the request pending", s3_board(), valid_with_request()},
      {"slow EC", slow_ec, sim::CmosContents::valid_defaults()},
  };
  auto native = sim::make_native_executor();
  auto image = sim::make_image_executor();
  struct Capture {
    sim::Executor* executor;
    sim::RunsFrom where;
    const char* said;  // in the headline
  };
  const Capture captures[] = {
      {native.get(), sim::RunsFrom::Ram, " with the module run from RAM:"},
      {image.get(), sim::RunsFrom::Flash, ""},
      {image.get(), sim::RunsFrom::Ram, " with the module run from RAM:"},
      {image.get(), sim::RunsFrom::Moved,
       " with the module moved to RAM when memory was installed:"},
  };
  TempDir dir;
  for (const Board& board : boards) {
    for (const Capture& c : captures) {
      SCOPED_TRACE(std::string(board.name) + ", " + c.executor->name() + " executor, runs from " +
                   std::string(sim::to_string(c.where)));
      const Booted b = boot(board.config, board.cmos, *c.executor, 1, c.where);
      CheckCommand command;
      command.capture = dir.write("c.jsonl", join_lines(b.lines)).string();
      const auto outcome = check::run_check(command, *image);
      ASSERT_TRUE(outcome.report) << outcome.error.format();
      const CheckReport& r = *outcome.report;
      ASSERT_TRUE(r.matches()) << report::check_view(r).headline;
      std::set<sim::RunsFrom> matching;
      for (const auto& combo : r.combinations)
        if (!combo.divergence) matching.insert(combo.inputs.runs_from);
      EXPECT_EQ(matching, std::set<sim::RunsFrom>{c.where});
      const std::string headline = report::check_view(r).headline;
      EXPECT_EQ(headline.find(" with the module") != std::string::npos, *c.said != '\0')
          << headline;
      if (*c.said != '\0') {
        EXPECT_NE(headline.find(c.said), std::string::npos) << headline;
      }

      const fs::path emitted = dir.write("board.toml", r.emitted_board);
      EXPECT_NE(
          r.emitted_board.find("runs_from = \"" + std::string(sim::to_string(c.where)) + "\""),
          std::string::npos)
          << r.emitted_board;
      auto again = run_emitted(emitted, *image);
      ASSERT_TRUE(again);
      EXPECT_EQ(bus_in_view(again->trace(), CaptureView::everything()),
                bus_in_view(b.board->trace(), CaptureView::everything()));
    }
  }
}

// Told where the module ran, check tries that place alone; a place the
// executor cannot model is bad input.
TEST(CheckRunsFrom, GivenPlaceIsTheOnlyOneTried) {
  auto native = sim::make_native_executor();
  auto image = sim::make_image_executor();
  const Booted b = boot(s3_board(), valid_with_request(), *image, 1, sim::RunsFrom::Moved);
  TempDir dir;
  CheckCommand command;
  command.capture = dir.write("c.jsonl", join_lines(b.lines)).string();
  command.runs_from = sim::RunsFrom::Flash;
  auto outcome = check::run_check(command, *image);
  ASSERT_TRUE(outcome.report);
  EXPECT_FALSE(outcome.report->matches());
  for (const auto& combo : outcome.report->combinations)
    EXPECT_EQ(combo.inputs.runs_from, sim::RunsFrom::Flash);
  // The divergence says which places were left out.
  std::ostringstream text;
  report::print_check_text(text, *outcome.report, {});
  EXPECT_NE(text.str().find("Not tried with the module run from ram or moved"), std::string::npos)
      << text.str();

  command.runs_from = sim::RunsFrom::Moved;
  outcome = check::run_check(command, *image);
  ASSERT_TRUE(outcome.report);
  EXPECT_TRUE(outcome.report->matches());

  outcome = check::run_check(command, *native);
  EXPECT_FALSE(outcome.report);
  EXPECT_NE(outcome.error.format().find("--runs-from: the native executor cannot run the module "
                                        "from moved"),
            std::string::npos)
      << outcome.error.format();
}

// Boots 24 random boards and checks each capture through two views, 48 checks in all. The same
// description must hold each time: the capture matches, and the board emitted from it reproduces
// the cycles that the view shows. The seed fixes the board, so a failure can be repeated from its
// number.
TEST(CheckRoundTrip, RandomBoardsMatchEmittedBoardsReproduce) {
  const CaptureView views[] = {CaptureView::everything(), CaptureView::lpc_bus()};
  std::vector<std::unique_ptr<sim::Executor>> executors;
  executors.push_back(sim::make_native_executor());
  executors.push_back(sim::make_image_executor());
  TempDir dir;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    test::RandomBoard rb = test::random_board(seed);
    // What check varies, and no more: one callback at most, no power cut.
    rb.config.cut_after.reset();
    // The random plan may install memory several times, while check only tries a callback that ran
    // once or not at all. 0 stays 0, and 3 becomes 1.
    const unsigned installs = std::min(rb.plan.memory_installs, 1u);
    // Even seeds run on the native executor and odd ones on the image executor, twelve each.
    auto& executor = *executors[seed % 2];
    SCOPED_TRACE(rb.describe() + " on " + executor.name());
    const Booted b = boot(rb.config, rb.cmos, executor, installs);
    const fs::path capture = dir.write("rb.jsonl", join_lines(b.lines));
    for (const CaptureView& view : views) {
      SCOPED_TRACE(view.describe());
      CheckReport r = check(capture.string(), rb.config, rb.cmos, executor, view);
      // The divergence in the message is dereferenced only if the assertion fails, and then it
      // exists. The same holds for the emitted difference further down.
      ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
      const fs::path emitted = dir.write("board.toml", r.emitted_board);
      auto again = run_emitted(emitted, executor);
      ASSERT_TRUE(again);
      EXPECT_TRUE(r.approximations.empty()) << r.emitted_board;
      EXPECT_FALSE(r.emitted_difference) << r.emitted_difference->explanation;
      // Compared through the view in use. For the LPC view the emitted board may behave
      // differently in the cycles that the view hides, since the capture gave check nothing to go
      // by there.
      EXPECT_EQ(bus_in_view(again->trace(), view), bus_in_view(b.board->trace(), view))
          << r.emitted_board;
    }
  }
}

TEST(CheckRoundTrip, VaryingEcDelaysGiveAnApproximateBoard) {
  auto executor = sim::make_native_executor();
  sim::BoardConfig config = s3_board();
  config.ec.busy_polls = 2;
  const Booted b = boot(config, valid_with_request(), *executor);
  // One wait, after the first byte, takes a full status read (and its
  // delay) more than the others.
  std::vector<std::string> lines = b.lines;
  std::size_t at = 0;
  bool sent = false;
  // Finds the first full status read that follows a byte sent to port 0x025D and has its delay, an
  // access at 0x00ED, right behind it. The bound i + 1 keeps the look ahead inside the vector.
  // Index 0 can serve as "not found", because a write has to come before the hit.
  for (std::size_t i = 0; i + 1 < lines.size() && at == 0; ++i) {
    auto j = nlohmann::json::parse(lines[i]);
    if (j["address"] == "0x025D" && j["dir"] == "write") sent = true;
    if (sent && j["address"] == "0x025D" && j["dir"] == "read" && j["value"] == "0x02" &&
        nlohmann::json::parse(lines[i + 1])["address"] == "0x00ED")
      at = i;
  }
  ASSERT_NE(at, 0u);
  // The pair of status read and delay now stands there twice, so this one wait takes three full
  // reads where the board's setting gives two. The braces copy both strings before the vector
  // moves its elements, so reading from the vector that is being changed does no harm.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), {lines[at], lines[at + 1]});
  TempDir dir;
  const CheckReport r = check(dir.write("vary.jsonl", join_lines(lines)).string(), config,
                              valid_with_request(), *executor);
  ASSERT_TRUE(r.matches());
  ASSERT_FALSE(r.approximations.empty());
  EXPECT_EQ(r.approximations.front().setting, "ec");
  // One fixed number of polls cannot give both lengths of wait, so the emitted board must part
  // from the capture somewhere, and the report has to say where.
  ASSERT_TRUE(r.emitted_difference && r.emitted_difference->captured);
  // Line at + 1 is the first of the inserted lines. Up to there the capture is the unaltered boot,
  // so a difference named any earlier would be wrong.
  EXPECT_GE(r.emitted_difference->captured->line, at + 1);
  EXPECT_NE(r.emitted_board.find("# Approximate"), std::string::npos);
}

// Status bits that change from read to read, and EC delays that vary from
// byte to byte: one line for each setting, however often it varies.
TEST(CheckRoundTrip, EachApproximateSettingIsNamedOnce) {
  auto executor = sim::make_native_executor();
  sim::BoardConfig config = s3_board();
  config.ec.busy_polls = 2;
  const Booted b = boot(config, valid_with_request(), *executor);
  std::vector<std::string> lines = b.lines;
  unsigned reads = 0, doubled = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i]);
    if (j["address"] != "0x025D" || j["dir"] != "read") continue;
    const bool full = j["value"] == "0x02";
    if (++reads % 2 == 0) j["value"] = full ? "0x12" : "0x10";
    lines[i] = j.dump();
    // Every other wait takes one full read, and its delay, more.
    if (full && reads % 4 == 1 && i + 1 < lines.size()) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), {lines[i], lines[i + 1]});
      i += 2;
      ++doubled;
    }
  }
  ASSERT_GE(doubled, 2u);
  TempDir dir;
  const CheckReport r = check(dir.write("vary.jsonl", join_lines(lines)).string(), config,
                              valid_with_request(), *executor);
  ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
  std::map<std::string, int> named;
  for (const auto& a : r.approximations) ++named[a.setting];
  EXPECT_EQ(named, (std::map<std::string, int>{{"ec", 1}, {"ec_status_bits", 1}}));
  std::ostringstream text;
  report::print_check_text(text, r, {});
  const std::string out = text.str();
  for (const char* setting : {"setting ec:", "setting ec_status_bits:"}) {
    const auto first = out.find(setting);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(setting, first + 1), std::string::npos) << out;
  }
}

// A port-only capture of QEMU's q35, where nothing decodes the module's
// registers: reads that came back as the bus floats go into the emitted
// board as no register, and the board still reproduces the capture.
TEST(CheckRoundTrip, ReadsNothingDecodedEmitNoRegister) {
  auto executor = sim::make_native_executor();
  const sim::BoardConfig q35 = *sim::board_profile("qemu-q35");
  const Booted b = boot(q35, sim::CmosContents::blank(), *executor);
  TempDir dir;
  CheckCommand command;
  command.capture = dir.write("q35.jsonl", join_lines(b.lines)).string();
  command.board = q35;
  command.cmos = sim::CmosContents::blank();
  command.settings.profile = "qemu-q35";
  command.view = CaptureView::ports();
  const auto outcome = check::run_check(command, *executor);
  ASSERT_TRUE(outcome.report) << outcome.error.format();
  const CheckReport& r = *outcome.report;
  ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
  EXPECT_TRUE(r.approximations.empty());
  for (const char* never :
       {"board_controller", "pcr =", "pch =", "ec_stuck_after", "ec_status_bits"})
    EXPECT_EQ(r.emitted_board.find(never), std::string::npos) << never << "\n" << r.emitted_board;
  EXPECT_NE(r.emitted_board.find("cmos_cells = {}"), std::string::npos) << r.emitted_board;
  const fs::path emitted = dir.write("board.toml", r.emitted_board);
  auto again = run_emitted(emitted, *executor);
  ASSERT_TRUE(again);
  EXPECT_EQ(bus_in_view(again->trace(), CaptureView::ports()),
            bus_in_view(b.board->trace(), CaptureView::ports()));
}

TEST(CheckRoundTrip, AStuckEcIsEmittedAsStuckAfterItsBytes) {
  auto executor = sim::make_native_executor();
  sim::BoardConfig config = s3_board();
  config.ec.stuck_after_bytes = 2;  // takes the resume notice, then hangs
  const Booted b = boot(config, valid_with_request(), *executor);
  TempDir dir;
  const CheckReport r = check(dir.write("stuck.jsonl", join_lines(b.lines)).string(), s3_board(),
                              valid_with_request(), *executor);
  ASSERT_TRUE(r.matches());
  EXPECT_NE(r.emitted_board.find("ec_stuck_after = 2"), std::string::npos) << r.emitted_board;
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(
      r.findings[0],
      "the EC kept its input buffer full before the EC RAM write: 50,000 status reads in a row "
      "found it full; the "
      "module gave up and EC RAM 0x07F5 was not written");
  EXPECT_TRUE(r.approximations.empty());
  EXPECT_FALSE(r.emitted_difference);
}

// The emitted board promises the capture's reads too. A settings cell that
// reads back otherwise than the module wrote it matches (the replay gives
// the module the captured value) but no board setting gives it: the file
// names the cell as approximate, and booting the file parts from the
// capture at that read, which the check says.
TEST(CheckRoundTrip, AReadBackNoBoardGivesIsApproximate) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(sim::BoardConfig::h_pch(), sim::CmosContents::blank(), *executor);
  std::vector<std::string> lines = b.lines;
  // The restore writes 0xE8 first, then reads it back for its fields.
  const std::size_t write = find_line(lines, access_at("0x0073", "write", "CMOS[0xE8]"));
  std::size_t read = 0;
  for (std::size_t i = write; i < lines.size() && read == 0; ++i) {
    if (access_at("0x0073", "read", "CMOS[0xE8]")(nlohmann::json::parse(lines[i]))) read = i + 1;
  }
  ASSERT_NE(read, 0u);
  set_value(lines, read - 1, "0xD4");
  TempDir dir;
  const CheckReport r = check(dir.write("readback.jsonl", join_lines(lines)).string(),
                              sim::BoardConfig::h_pch(), sim::CmosContents::blank(), *executor);
  ASSERT_TRUE(r.matches()) << r.combinations[r.best].divergence->explanation;
  ASSERT_EQ(r.approximations.size(), 1u) << r.emitted_board;
  EXPECT_EQ(r.approximations[0].setting, "cmos_cells.0xE8");
  EXPECT_EQ(r.approximations[0].why,
            "read back as 0xD4 after the module wrote 0x00; the file's board reads back what was "
            "written");
  EXPECT_EQ(r.emitted_board.find("makes the same accesses"), std::string::npos) << r.emitted_board;
  EXPECT_NE(r.emitted_board.find("#   cmos_cells.0xE8: read back as 0xD4"), std::string::npos)
      << r.emitted_board;
  ASSERT_TRUE(r.emitted_difference);
  ASSERT_TRUE(r.emitted_difference->captured);
  EXPECT_EQ(r.emitted_difference->captured->line, read);
  EXPECT_EQ(r.emitted_difference->explanation,
            "booted on its own, the board answers CMOS[0xE8] -> 0x00 where the capture shows "
            "CMOS[0xE8] -> 0xD4");
  // The unaltered capture keeps its promise, reads included.
  const CheckReport same = check(dir.write("same.jsonl", join_lines(b.lines)).string(),
                                 sim::BoardConfig::h_pch(), sim::CmosContents::blank(), *executor);
  ASSERT_TRUE(same.matches());
  EXPECT_FALSE(same.emitted_difference);
  EXPECT_NE(same.emitted_board.find("makes the same accesses, and reads the same"),
            std::string::npos)
      << same.emitted_board;
}

// What the words of a check count and claim: the PEI boot mode apart from
// the PM registers' S3 state, an EC RAM write that wrote nothing given no
// "all guarded" badge, and the two counts of status reads each named.
TEST(CheckWording, BootModeBadgeAndCountsSayWhatTheyAre) {
  auto executor = sim::make_native_executor();
  sim::BoardConfig stuck = sim::BoardConfig::h_pch();
  stuck.ec.stuck_after_bytes = 1;  // takes the RAM write's command byte, then hangs
  struct Case {
    const char* name;
    sim::BoardConfig board;
    sim::CmosContents cmos;
    std::vector<std::string> said;      // in the text
    std::vector<std::string> not_said;  // nowhere in the text
  };
  const Case cases[] = {
      {"S3 registers with a blank CMOS",
       s3_board(),
       sim::CmosContents::blank(),
       {"capture matches a normal boot by its PEI boot mode, its PM registers saying S3"},
       {}},
      {"S3 resume with the request",
       s3_board(),
       valid_with_request(),
       {"capture matches an S3 resume"},
       {"PM registers saying"}},
      {"EC RAM write abandoned before its data",
       stuck,
       sim::CmosContents::valid_defaults(),
       {"no RAM write completed", "50,000 status reads in a row found it full",
        "status reads  50001 in all"},
       {"IF and SMI off: all"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Booted b = boot(c.board, c.cmos, *executor);
    const CheckReport r =
        check(dir.write("c.jsonl", join_lines(b.lines)).string(), c.board, c.cmos, *executor);
    ASSERT_TRUE(r.matches());
    std::ostringstream out;
    report::print_check_text(out, r, {});
    const std::string text = out.str();
    for (const std::string& s : c.said)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.not_said)
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    if (std::string(c.name).find("EC") != std::string::npos) {
      const nlohmann::json ec = report::summary_json(*r.summary)["ec"];
      EXPECT_EQ(ec["ram_write_complete"], false);
      EXPECT_EQ(ec["status_reads"], 50001);
    }
  }
}

// ---- the three formats, the view, the selection ---------------------------------

TEST(CheckFormats, QemuAndCsvCapturesOfOneBootMatch) {
  auto executor = sim::make_native_executor();
  const sim::BoardConfig config = s3_board();
  const Booted b = boot(config, valid_with_request(), *executor);
  std::string qemu = "other_event foo\n", csv = "space,dir,width,address,value\n";
  for (const sim::Access& a : b.board->trace()) {
    if (!sim::is_bus(a)) continue;
    const bool read = a.dir == sim::Dir::Read;
    csv += std::string(a.space == sim::Space::Io ? "io" : "mem") + "," + (read ? "read" : "write") +
           "," + std::to_string(a.width) + "," + sim::hex(a.address) + "," +
           std::to_string(a.value) + "\n";
    if (a.space != sim::Space::Io) continue;
    // QEMU logs an unassigned read as 64 bits of ones.
    const std::string value =
        read && a.value == sim::width_mask(a.width) ? "0xffffffffffffffff" : sim::hex(a.value);
    qemu += "1234@1.5:memory_region_ops_" + std::string(read ? "read" : "write") +
            " cpu 0 mr 0x55d0 addr " + sim::hex(a.address) + " value " + value + " size " +
            std::to_string(a.width / 8) + " name 'io'\n";
  }
  TempDir dir;
  const CheckReport q =
      check(dir.write("q.trace", qemu).string(), config, valid_with_request(), *executor);
  EXPECT_EQ(q.format, capture::CaptureFormat::Qemu);
  EXPECT_TRUE(q.matches());
  EXPECT_TRUE(q.view.mem.empty());  // port I/O only
  const CheckReport c =
      check(dir.write("c.csv", csv).string(), config, valid_with_request(), *executor);
  EXPECT_EQ(c.format, capture::CaptureFormat::Csv);
  EXPECT_TRUE(c.matches());
  std::uint64_t memory_cycles = 0;
  for (const sim::Access& a : b.board->trace()) memory_cycles += a.space == sim::Space::Mem;
  EXPECT_EQ(c.module_accesses, q.module_accesses + memory_cycles);
}

// QEMU with -d guest_errors: the port trace, and for memory that nothing
// decodes a line with the address and size but no value; such a read gave 0.
std::string qemu_capture(const sim::Trace& trace) {
  std::string out;
  for (const sim::Access& a : trace) {
    if (!sim::is_bus(a)) continue;
    const bool read = a.dir == sim::Dir::Read;
    const std::string size = std::to_string(a.width / 8);
    // Memory accesses are written as the "Invalid ..." line, which has no value to compare. Port
    // accesses fall through to the trace format below, which has one.
    if (a.space == sim::Space::Mem) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "Invalid %s at addr 0x%X, size %s, region '(null)', reason: rejected\n",
                    read ? "read" : "write", a.address, size.c_str());
      out += line;
      continue;
    }
    out += "memory_region_ops_" + std::string(read ? "read" : "write") + " cpu 0 mr 0x55d0 addr " +
           sim::hex(a.address) + " value " + sim::hex(a.value) + " size " + size + " name 'io'\n";
  }
  return out;
}

TEST(CheckFormats, QemuUndecodedMemoryComparedWithoutValue) {
  auto executor = sim::make_native_executor();
  const sim::BoardConfig q35 = *sim::board_profile("qemu-q35");
  const Booted b = boot(q35, sim::CmosContents::valid_defaults(), *executor);
  const std::vector<std::string> lines = split_lines(qemu_capture(b.board->trace()));
  const std::size_t none = lines.size();
  std::size_t first_write = none, first_read = none, decode_read = none;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with("Invalid write")) first_write = i;
    if (lines[i].starts_with("Invalid read")) first_read = i;
    if (lines[i].starts_with("Invalid read at addr 0xE00F8084,")) decode_read = i;
  }
  ASSERT_NE(first_write, none);
  ASSERT_NE(first_read, none);
  ASSERT_NE(decode_read, none);
  const auto swap = [](std::string from, std::string to) {
    return [=](std::string& l) { l.replace(l.find(from), from.size(), to); };
  };
  struct Case {
    const char* name;
    std::size_t line;  // from 0; lines.size(): none altered
    std::function<void(std::string&)> alter;
    bool matches;
  };
  const Case cases[] = {
      {"as captured", none, nullptr, true},
      {"another address", decode_read, swap("0xE00F8084", "0xE00F8088"), false},
      {"another width", first_read, swap("size 4", "size 2"), false},
      {"a write for a read", first_read, swap("Invalid read", "Invalid write"), false},
      {"a read for a write", first_write, swap("Invalid write", "Invalid read"), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> altered = lines;
    if (c.alter) c.alter(altered[c.line]);
    const CheckReport r = check(dir.write("q.trace", join_lines(altered)).string(), q35,
                                sim::CmosContents::valid_defaults(), *executor);
    EXPECT_EQ(r.format, capture::CaptureFormat::Qemu);
    EXPECT_FALSE(r.view.mem.empty());
    EXPECT_EQ(r.matches(), c.matches);
    if (!c.matches) {
      EXPECT_EQ(divergence_line(r), c.line + 1);
    }
  }
  // Every line is the module's, and the capture answers every read it
  // makes: on a board whose memory does decode (a device ID, open windows),
  // the module still takes the path QEMU's reads of 0 sent it down.
  const CheckReport r = check(dir.write("q.trace", join_lines(lines)).string(), s3_board(),
                              valid_with_request(), *executor);
  EXPECT_TRUE(r.matches());
  EXPECT_EQ(r.module_accesses, lines.size());
}

// A capture still being written: the reader sized its buffer for the file
// it opened, and the rows that came after are longer than that file was.
TEST(CheckFormats, ACaptureThatGrowsIsReadToItsEnd) {
  TempDir dir;
  const fs::path path = dir.write("grows.csv", "space,dir,width,address,value\n");
  inputs::InputError error;
  auto reader = capture::CaptureReader::open(path.string(), capture::CaptureFormat::Csv, error);
  ASSERT_TRUE(reader) << error.format();
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < 1000; ++i) more << "io,   write,   8,   0x00000072,   0x000000F0\n";
  }
  capture::CaptureAccess a;
  std::uint64_t accesses = 0;
  while (reader->next(a)) ++accesses;
  EXPECT_FALSE(reader->failed()) << reader->error().format();
  EXPECT_EQ(accesses, 1000u);
}

// Every access of a capture, as "io W8 0x72=0xF8" lines, with the reader's
// warnings; the error instead when it refuses the file.
std::string read_all(const fs::path& path, std::optional<capture::CaptureFormat> format,
                     std::optional<capture::CaptureFormat>* found = nullptr) {
  inputs::InputError error;
  auto reader = capture::CaptureReader::open(path.string(), format, error);
  if (!reader) return "error: " + error.message;
  if (found != nullptr) *found = reader->format();
  std::string out;
  capture::CaptureAccess a;
  while (reader->next(a)) {
    out += std::string(to_string(a.space)) + " " + std::string(to_string(a.dir)) +
           std::to_string(a.width) + " " + sim::hex(a.address) + "=" + sim::hex(a.value) + "\n";
  }
  if (reader->failed()) return out + "error: " + reader->error().format();
  for (const auto& w : reader->warnings())
    out += "warning: line " + std::to_string(w.line) + ": " + w.message + "\n";
  return out;
}

TEST(CheckFormats, DetectedFormatReadsAsWhenGiven) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string qemu_line =
      "memory_region_ops_write cpu 0 mr 0x1 addr 0x72 value 0xf8 size 1 name 'io'\n";
  std::string other_events;
  for (int i = 0; i < 5000; ++i) other_events += "4242@1.5:pci_cfg_read 0:0 @0x0 -> 0x1af4\n";
  struct Case {
    const char* name;
    std::string text;
    capture::CaptureFormat format;
  };
  const Case cases[] = {
      {"JSON Lines after a byte order mark",
       bom + R"({"space":"io","dir":"write","width":8,"address":"0x72","value":"0xF8"})"
             "\n",
       capture::CaptureFormat::Jsonl},
      {"a JSON Lines header object after a byte order mark",
       bom +
           R"({"type":"capture","view":"io:0x72-0x73;mem:none"})"
           "\n" +
           R"({"space":"io","dir":"write","width":8,"address":"0x72","value":"0xF8"})"
           "\n",
       capture::CaptureFormat::Jsonl},
      {"QEMU after a byte order mark", bom + qemu_line, capture::CaptureFormat::Qemu},
      {"QEMU after thousands of other events", other_events + qemu_line,
       capture::CaptureFormat::Qemu},
      {"CSV after a byte order mark", bom + "space,dir,width,address,value\nio,write,8,0x72,0xF8\n",
       capture::CaptureFormat::Csv},
      {"a CSV header spaced and in capitals",
       " Space , DIR,Width,address , VALUE\nio,write,8,0x72,0xF8\n", capture::CaptureFormat::Csv},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write("cap", c.text);
    std::optional<capture::CaptureFormat> found;
    const std::string detected = read_all(path, std::nullopt, &found);
    EXPECT_EQ(found, c.format);
    EXPECT_EQ(detected, "io W8 0x72=0xF8\n");
    EXPECT_EQ(read_all(path, c.format), detected);
  }
}

// A JSON line reads the same whatever its values hold: escapes, numbers of
// every kind, nesting deeper than a capture ever has, up to the limit that
// keeps the reader's stack bounded.
TEST(CheckFormats, JsonLinesReadAlikeWhateverTheirValuesHold) {
  const std::string access =
      R"("space":"io","dir":"write","width":8,"address":"0x72","value":"0xF8")";
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string read = "io W8 0x72=0xF8\n";
  struct Case {
    const char* name;
    std::string line;
    std::string expect;
  };
  const Case cases[] = {
      {"a value nested 300 deep", "{\"note\":" + nested(300) + "," + access + "}", read},
      {"escapes in a key and a value",
       R"({"sp\u0061ce":"\u0069o","dir":"write","width":8,"address":"0x72","value":"0xF8"})", read},
      {"numbers not needed, of every kind",
       R"({"a":-1,"b":1.5e3,"c":18446744073709551615,"d":[true,null,{"e":0}],)" + access + "}",
       read},
      {"a negative width",
       R"({"space":"io","dir":"write","width":-8,"address":"0x72","value":"0xF8"})",
       "cap:1: \"width\" is missing or not a number"},
      {"a width with a fraction",
       R"({"space":"io","dir":"write","width":8.0,"address":"0x72","value":"0xF8"})",
       "cap:1: \"width\" is missing or not a number"},
      {"a width that is a word",
       R"({"space":"io","dir":"write","width":true,"address":"0x72","value":"0xF8"})",
       "cap:1: \"width\" is missing or not a number"},
      {"a value nested as deep as a line may", "{\"note\":" + nested(1023) + "," + access + "}",
       read},
      {"a value nested deeper than a line may", "{\"note\":" + nested(1024) + "," + access + "}",
       "cap:1: malformed JSON (nested deeper than 1024 levels)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        read_all(dir.write("cap", c.line + "\n"), capture::CaptureFormat::Jsonl);
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    EXPECT_EQ(got.find("error: ") == std::string::npos, c.expect == read) << got;
  }
}

// JSON Lines are parsed as a stream over many lines at once; a line reads
// as it would alone whatever comes before and after it, and the first one
// that is not one JSON object is the one named, however far into the file.
TEST(CheckFormats, JsonLineNamedAloneAmongManyGoodOnes) {
  const std::string good =
      R"({"space":"io","dir":"write","width":8,"address":"0x72","value":"0xF8"})";
  struct Case {
    const char* name;
    std::string line;   // between the good lines
    const char* error;  // what the error at the line says; null: all read
  };
  const Case cases[] = {
      {"a blank line and a CR line end", "\r\n" + good + "\r", nullptr},
      {"an object split over two lines",
       R"({"space":"io","dir":"write",)"
       "\n"
       R"("width":8,"address":"0x72","value":"0xF8"})",
       "malformed JSON (cut short)"},
      {"two objects on one line", good + good, "malformed JSON"},
      {"a string left open", R"({"space":"io","dir":"write","width":8,"address":"0x72)",
       "malformed JSON"},
      {"a byte that is not UTF-8",
       R"({"space":"io","dir":"write","width":8,"address":"0x72","value":"0xF8","n":")"
       "\xC3"
       R"("})",
       "malformed JSON (a byte that is not UTF-8)"},
      {"a number", "5", "a line must be one JSON object"},
      {"an array", "[1,2]", "a line must be one JSON object"},
      {"a key twice", R"({"n":1,)" + good.substr(1, good.size() - 2) + R"(,"n":2})",
       "key \"n\" is given twice"},
  };
  // More lines before it than the parser's stream reads in one batch, and
  // than the reader's buffer holds.
  std::string before;
  for (int i = 0; i < 15000; ++i) before += good + "\n";
  std::string read_before;
  for (int i = 0; i < 15000; ++i) read_before += "io W8 0x72=0xF8\n";
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = before + c.line + "\n" + good + "\n" + good + "\n";
    const std::string got = read_all(dir.write("cap", text), capture::CaptureFormat::Jsonl);
    ASSERT_EQ(got.substr(0, read_before.size()), read_before);
    const std::string rest = got.substr(read_before.size());
    if (c.error == nullptr) {
      EXPECT_EQ(rest, "io W8 0x72=0xF8\nio W8 0x72=0xF8\nio W8 0x72=0xF8\n");
    } else {
      EXPECT_TRUE(rest.starts_with("error: ")) << rest;
      EXPECT_NE(rest.find(std::string("cap:15001: ") + c.error), std::string::npos) << rest;
    }
  }
}

// QEMU killed while it wrote its trace: the accesses before the last line
// stand, and the warning names the line that was dropped.
TEST(CheckFormats, QemuTraceCutOffInItsLastLine) {
  const std::string whole =
      "memory_region_ops_write cpu 0 mr 0x1 addr 0x72 value 0xf8 size 1 name 'io'\n"
      "memory_region_ops_read cpu 0 mr 0x1 addr 0x73 value 0xa5 size 1 name 'io'";
  const std::string first = "io W8 0x72=0xF8\n";
  struct Case {
    const char* name;
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {"whole, without its newline", whole, first + "io R8 0x73=0xA5\n"},
      {"cut in its value", whole.substr(0, whole.find("0xa5") + 3), first + "warning: line 2"},
      {"cut in its region's name", whole.substr(0, whole.size() - 2), first + "warning: line 2"},
      {"a guest_errors line cut in its reason",
       whole.substr(0, whole.find('\n') + 1) +
           "Invalid read at addr 0xE00F8084, size 4, region '(null)', re",
       first + "warning: line 2"},
      {"cut inside the event's name", whole.substr(0, whole.find('\n') + 1) + "memory",
       first + "warning: line 2"},
      {"cut inside a timestamped event's name",
       whole.substr(0, whole.find('\n') + 1) + "4242@1.5:memory_region_o",
       first + "warning: line 2"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string read = read_all(dir.write("cap", c.text), std::nullopt);
    EXPECT_EQ(read.substr(0, c.expect.size()), c.expect) << read;
    if (c.expect.ends_with("line 2")) {
      EXPECT_NE(read.find("cut off"), std::string::npos) << read;
    }
  }
  // A line cut off before the end of the file is no cut-off capture.
  const std::string middle = whole.substr(0, whole.find("0xf8")) + "\n" + whole + "\n";
  EXPECT_NE(read_all(dir.write("cap", middle), std::nullopt).find("error: "), std::string::npos);
}

// Other trace events are skipped as QEMU's; a line that is no QEMU log line
// at all is skipped too, but named.
TEST(CheckFormats, QemuLinesThatAreNotQemusAreNamed) {
  const std::string access =
      "memory_region_ops_write cpu 0 mr 0x1 addr 0x72 value 0xf8 size 1 name 'io'\n";
  const std::string events = "4242@1.5:pci_cfg_read 0:0 @0x0 -> 0x1af4\npflash_write: cmd 0x98\n";
  TempDir dir;
  const std::string clean = read_all(dir.write("cap", access + events + access), std::nullopt);
  EXPECT_EQ(clean, "io W8 0x72=0xF8\nio W8 0x72=0xF8\n");
  const std::string stray = read_all(
      dir.write("cap", access + "Hello from the serial port\n" + access + "BdsDxe: booting\n"),
      std::nullopt);
  EXPECT_NE(stray.find("warning: line 2: this line and 1 more are neither QEMU trace events"),
            std::string::npos)
      << stray;
}

TEST(CheckFormats, CompressedCapturesReadAsTheirText) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(s3_board(), valid_with_request(), *executor);
  TempDir dir;
  const fs::path plain = dir.write("boot.jsonl", join_lines(b.lines) + "\n");
  const std::string expected = read_all(plain, std::nullopt);
  ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
  for (const char* tool : {"gzip", "xz"}) {
    SCOPED_TRACE(tool);
    const fs::path packed = dir.path() / (std::string("boot.") + tool);
    const std::string command =
        std::string(tool) + " -c " + plain.string() + " > " + packed.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_all(packed, std::nullopt), expected);
    EXPECT_EQ(read_all(packed, capture::CaptureFormat::Jsonl), expected);
    EXPECT_TRUE(check(packed.string(), s3_board(), valid_with_request(), *executor).matches());
  }
  // Cut short, followed by bytes that are no member or stream, concatenated,
  // and through a pipe, which is told by its first bytes too.
  struct Case {
    const char* name;
    const char* shell;  // %s: the tool, then the plain file
    std::string expect;
  };
  const Case cases[] = {
      {"cut short", "%s -c %s | head -c 500", "file is cut short"},
      {"trailing garbage", "%s -c %s; printf 'garbage'", "data are not another"},
      {"trailing newline", "%s -c %s; echo", "data are not another"},
      {"two streams", "%s -c %s; %s -c %s", expected + expected},
  };
  for (const char* tool : {"gzip", "xz"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + ", " + c.name);
      const fs::path made = dir.path() / "made";
      char command[1024];
      std::snprintf(command, sizeof command, c.shell, tool, plain.c_str(), tool, plain.c_str());
      ASSERT_EQ(std::system(("{ " + std::string(command) + "; } > " + made.string()).c_str()), 0);
      const std::string read = read_all(made, std::nullopt);
      if (c.expect.starts_with("io ") || c.expect.starts_with("mem ")) {
        EXPECT_EQ(read, c.expect);
      } else {
        EXPECT_NE(read.find(c.expect), std::string::npos) << read;
        EXPECT_NE(read.find(tool), std::string::npos) << read;
      }
    }
    SCOPED_TRACE(std::string(tool) + " through a pipe");
    const fs::path packed = dir.path() / (std::string("boot.") + tool);
    const std::string piped = "cat " + packed.string() +
                              " | " TARVIK_SIM_BINARY
                              " check --executor native --s3 --request --cmos valid /dev/stdin"
                              " > " +
                              (dir.path() / "out").string();
    EXPECT_EQ(WEXITSTATUS(std::system(piped.c_str())), 0);
    EXPECT_NE(slurp(dir.path() / "out").find("capture matches"), std::string::npos);
  }
}

// A CRC-32 (ISO 3309), as the xz format checks its headers with.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The xz decoder's memory is bounded whatever dictionary the file asks for:
// a header that asks for 3 GiB is refused before anything is allocated.
TEST(CheckFormats, AnXzFileAskingForTooMuchMemoryIsRefused) {
  TempDir dir;
  const fs::path plain = dir.write("cap.csv", "space,dir,width,address,value\nio,read,8,0x73,0\n");
  const fs::path packed = dir.path() / "cap.xz";
  ASSERT_EQ(
      std::system(("xz --lzma2=dict=1MiB -c " + plain.string() + " > " + packed.string()).c_str()),
      0);
  std::string bytes = slurp(packed);
  // The block header after the 12-byte stream header: its size byte, flags,
  // the LZMA2 filter (ID 0x21, one property byte: the dictionary size), its
  // padding and its CRC-32.
  const std::size_t block = 12;
  const std::size_t header_size = (static_cast<unsigned char>(bytes[block]) + 1) * 4;
  ASSERT_EQ(bytes.substr(block + 2, 2), std::string("\x21\x01"));
  bytes[block + 4] = 39;  // 3 GiB
  const std::uint32_t crc = crc32(bytes.substr(block, header_size - 4));
  for (int i = 0; i < 4; ++i)
    bytes[block + header_size - 4 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
  const std::string read = read_all(dir.write("big.xz", bytes), std::nullopt);
  EXPECT_NE(read.find("the xz file needs 3073 MiB to decompress, more than the 256 MiB allowed"),
            std::string::npos)
      << read;
}

TEST(CheckSelection, FirmwareUseOfTheConfigPairIsSkipped) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(s3_board(), valid_with_request(), *executor);
  std::vector<std::string> lines = b.lines;
  // The firmware's own configuration cycles around each of the module's:
  // it saves 0xCF8, uses its own address, and writes the saved one back.
  const auto io = io_line;
  // Goes from the end to the start: lines put in behind index i do not move those still to be
  // visited, and the inserted accesses to 0xCF8 are not visited themselves, which would add lines
  // without end.
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto j = nlohmann::json::parse(lines[i]);
    if (j["address"] != "0x0CF8") continue;
    const std::string mine = j["value"];
    // Index i + 2 is behind the address write and its data access, so the pair stays together. The
    // fourth of the new lines puts the module's address back into 0xCF8, and the fifth reads it
    // once more.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                 {io("read", 32, "0x0CF8", mine.c_str()), io("write", 32, "0x0CF8", "0x80000000"),
                  io("read", 32, "0x0CFC", "0x12378086"), io("write", 32, "0x0CF8", mine.c_str()),
                  io("read", 32, "0x0CF8", mine.c_str())});
  }
  TempDir dir;
  const CheckReport r = check(dir.write("cf8.jsonl", join_lines(lines)).string(), s3_board(),
                              valid_with_request(), *executor);
  EXPECT_TRUE(r.matches());
  // Five foreign accesses go in for each of the module's address writes, so two such writes
  // already give 10.
  EXPECT_GE(r.skipped, 10u);
}

// Between the module's address write and its data read: only another
// 32-bit write to 0xCF8 changes the address the bridge latched.
TEST(CheckSelection, OnlyA32BitAddressWriteBreaksThePair) {
  struct Case {
    const char* name;
    std::vector<std::string> between;
    bool matches;
  };
  const Case cases[] = {
      {"a read of 0xCF8", {io_line("read", 32, "0x0CF8", "0x8000F8A4")}, true},
      {"an 8-bit write to 0xCF8", {io_line("write", 8, "0x0CF8", "0x00")}, true},
      {"a 16-bit write to 0xCF8", {io_line("write", 16, "0x0CF8", "0x0000")}, true},
      {"other code at the other data ports",
       {io_line("read", 8, "0x0CFD", "0x00"), io_line("write", 16, "0x0CFE", "0x1234"),
        io_line("read", 8, "0x0CFF", "0x00")},
       true},
      {"a 32-bit write of another address", {io_line("write", 32, "0x0CF8", "0x80000000")}, false},
  };
  auto executor = sim::make_native_executor();
  const Booted b = boot(s3_board(), valid_with_request(), *executor);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = b.lines;
    // Behind each of the module's address writes.
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (nlohmann::json::parse(lines[i])["address"] != "0x0CF8") continue;
      // Index i + 1 is directly behind the address write, so the new lines come between it and the
      // data access. Going from the end keeps the indexes still to come valid, as in the test
      // above.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.between.begin(),
                   c.between.end());
    }
    const CheckReport r = check(dir.write("c.jsonl", join_lines(lines)).string(), s3_board(),
                                valid_with_request(), *executor);
    // When the capture matches although it should not, there is no divergence to print, so the
    // message must not touch it then.
    EXPECT_EQ(r.matches(), c.matches)
        << (r.matches() ? std::string() : r.combinations[r.best].divergence->explanation);
  }
}

TEST(CheckSelection, FromAndToCutOutASecondBoot) {
  auto executor = sim::make_native_executor();
  const Booted b = boot(s3_board(), valid_with_request(), *executor);
  std::vector<std::string> lines = b.lines;
  lines.insert(lines.end(), b.lines.begin(), b.lines.end());
  TempDir dir;
  const fs::path path = dir.write("twice.jsonl", join_lines(lines));
  CheckCommand command;
  command.capture = path.string();
  command.board = s3_board();
  command.cmos = valid_with_request();
  auto whole = check::run_check(command, *executor);
  ASSERT_TRUE(whole.report);
  EXPECT_FALSE(whole.report->matches());
  EXPECT_EQ(divergence_line(*whole.report), b.lines.size() + 1);
  for (const auto& [from, to] :
       {std::pair<std::uint64_t, std::uint64_t>{0, b.lines.size()}, {b.lines.size() + 1, 0}}) {
    command.from = from;
    command.to = to;
    auto cut = check::run_check(command, *executor);
    ASSERT_TRUE(cut.report);
    EXPECT_TRUE(cut.report->matches());
    // The other boot lies outside the range: nothing in it is skipped.
    EXPECT_EQ(cut.report->skipped, 0u) << from << ".." << to;
  }
}

// ---- the command line -----------------------------------------------------------

Outcome tarvik_sim(const std::vector<std::string>& args) {
  return test::run_tool(TARVIK_SIM_BINARY, args);
}

TEST(CheckCommandLine, BadCapturesAreInputErrorsNamingTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    const char* message;
  };
  const std::string good =
      R"({"space":"io","dir":"read","width":8,"address":"0x0073","value":"0x00"})";
  const Case cases[] = {
      {"empty", "", {}, "cap: the capture is empty"},
      {"only blank lines", "\n\n", {}, "the capture is empty"},
      {"no access at all",
       R"({"type":"capture"})"
       "\n",
       {},
       "holds no accesses"},
      {"format not known", "hello\n", {}, "cap:1: cannot tell the capture's format"},
      {"truncated JSON line", good + "\n" + good.substr(0, 30) + "\n", {}, "cap:2: malformed JSON"},
      {"line too long",
       good + "\n" + std::string(70000, ' ') + good + "\n",
       {},
       "cap:2: the line is longer than 65536 bytes"},
      {"JSON width",
       R"({"space":"io","dir":"read","width":12,"address":"0x73","value":"0"})",
       {},
       "cap:1: width 12 is not 8, 16 or 32"},
      {"JSON value too wide",
       R"({"space":"io","dir":"read","width":8,"address":"0x73","value":"0x100"})",
       {},
       "does not fit an 8-bit access"},
      {"JSON integer address above 32 bits",
       R"({"space":"mem","dir":"read","width":32,"address":4294967296,"value":0})",
       {},
       "cap:1: address 0x100000000 is larger than 0xFFFFFFFF"},
      {"JSON string address above 32 bits",
       R"({"space":"mem","dir":"read","width":32,"address":"0x1E00F8084","value":"0"})",
       {},
       "cap:1: address 0x1E00F8084 is larger than 0xFFFFFFFF"},
      {"JSON integer port above 16 bits",
       R"({"space":"io","dir":"read","width":8,"address":65536,"value":0})",
       {},
       "cap:1: port 0x10000 is larger than 0xFFFF"},
      {"JSON integer value too wide",
       R"({"space":"io","dir":"write","width":16,"address":114,"value":65536})",
       {},
       "cap:1: value 0x10000 does not fit a 16-bit access"},
      {"JSON key twice",
       R"({"space":"io","dir":"read","width":8,"address":"0x73","address":"0x72","value":0})",
       {},
       "cap:1: key \"address\" is given twice"},
      {"JSON unneeded key twice",
       R"({"seq":1,"space":"io","dir":"read","width":8,"address":"0x73","value":0,"seq":2})",
       {},
       "cap:1: key \"seq\" is given twice"},
      {"JSON after the object", good + " {}\n", {}, "cap:1: malformed JSON"},
      {"JSON stray colon after a value not needed",
       R"({"note":"x":true},"space":"io","dir":"read","width":8,"address":"0x73","value":0})",
       {},
       "cap:1: malformed JSON"},
      {"JSON bad escape in a key not needed",
       R"({"space":"io","dir":"read","width":8,"address":"0x73","value":0,"note":"\q"})",
       {},
       "cap:1: malformed JSON"},
      {"--from after --to",
       good + "\n" + good + "\n" + good + "\n",
       {"--from", "3", "--to", "2"},
       "--from 3 is after --to 2 (the capture has 3 lines)"},
      {"--from past the end",
       good + "\n" + good + "\n" + good + "\n",
       {"--from", "4"},
       "--from 4 is past the capture's end (the capture has 3 lines)"},
      {"more than a boot makes",
       [] {
         std::string rows = "space,dir,width,address,value\n";
         for (int i = 0; i < 604'097; ++i) rows += "io,write,8,0x72,0\n";
         return rows;
       }(),
       {},
       "cap: more than 604,096 accesses at the module's ports and addresses"},
      {"JSON space",
       R"({"space":"pci","dir":"read","width":8,"address":"0x73","value":"0"})",
       {},
       "\"space\" must be"},
      {"QEMU line without a value",
       "memory_region_ops_read cpu 0 mr 0x1 addr 0x72 size 1\n",
       {},
       "cap:1: not a memory_region_ops trace line"},
      {"QEMU write value wider than its size",
       "memory_region_ops_write cpu 0 mr 0x1 addr 0x72 value 0x1f0 size 1 name 'io'\n",
       {},
       "cap:1: value 0x1F0 does not fit an 8-bit access"},
      {"QEMU undecoded address above 32 bits",
       "Invalid read at addr 0x1E00F8084, size 4, region '(null)', reason: rejected\n",
       {},
       "cap:1: address 0x1E00F8084 is larger than 0xFFFFFFFF"},
      {"CSV address above 32 bits",
       "space,dir,width,address,value\nmem,read,32,0x1E00F8084,0\n",
       {},
       "cap:2: address 0x1E00F8084 is larger than 0xFFFFFFFF"},
      {"CSV value too wide",
       "space,dir,width,address,value\nio,write,8,0x72,256\n",
       {},
       "cap:2: value 0x100 does not fit an 8-bit access"},
      {"CSV without a header",
       "io,read,8,0x72,0\n",
       {"--format-in", "csv"},
       "cap:1: the first row must be the header"},
      {"CSV direction",
       "space,dir,width,address,value\nio,rd,8,0x72,0\n",
       {},
       "cap:2: dir 'rd' is not read or write"},
      {"CSV columns",
       "space,dir,width,address,value\nio,read,8\n",
       {},
       "cap:2: expected 5 columns"},
      {"CSV number",
       "space,dir,width,address,value\nio,read,8,0x7G,0\n",
       {},
       "cap:2: width, address"},
      {"CSV sixth column",
       "space,dir,width,address,value\nio,read,8,0x72,0,note\n",
       {},
       "cap:2: expected 5 columns: space,dir,width,address,value; the row has 6"},
      {"CSV number wider than 64 bits",
       "space,dir,width,address,value\nio,write,8,0x72,0x1FFFFFFFFFFFFFFFF\n",
       {},
       "cap:2: value 0x1FFFFFFFFFFFFFFFF is wider than 64 bits"},
      {"JSON number wider than 64 bits",
       R"({"space":"io","dir":"read","width":8,"address":"18446744073709551616","value":0})",
       {},
       "cap:1: address 18446744073709551616 is wider than 64 bits"},
      {"JSON word after the object", good + " x\n", {}, "cap:1: malformed JSON (something after"},
      {"JSON comment after the object",
       good + " // note\n",
       {},
       "cap:1: malformed JSON (something after"},
      {"JSON type in capitals",
       R"({"type":"Access","space":"io","dir":"read","width":8,"address":"0x73","value":0})",
       {},
       "cap:1: \"type\" \"Access\" is none of access, cycle, capture"},
      {"JSON type a number",
       R"({"type":5,"space":"io","dir":"read","width":8,"address":"0x73","value":0})",
       {},
       "cap:1: \"type\" must be a string"},
      {"JSON nested deeper than the stack allows",
       good + "\n{\"note\":" + std::string(32700, '[') + std::string(32700, ']') + "}\n",
       {},
       "cap:2: malformed JSON (nested deeper than 1024 levels)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write("cap", c.text);
    std::vector<std::string> args = {"check", "--executor", "native", path.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = tarvik_sim(args);
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    std::string err = o.err;
    const std::string prefix = dir.path().string() + "/";
    for (auto at = err.find(prefix); at != std::string::npos; at = err.find(prefix))
      err.erase(at, prefix.size());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  const Outcome missing = tarvik_sim({"check", (dir.path() / "nothing").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the capture"), std::string::npos) << missing.err;
  const Outcome unknown =
      tarvik_sim({"check", "--format-in", "xml", (dir.path() / "cap").string()});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--format-in"), std::string::npos) << unknown.err;
}

// The resume boot of the shipped module inside Debian's IA32 OVMF, suspended
// from the shell and woken, as QEMU traced it with `-d guest_errors`: the
// firmware's port accesses, the module's, and the reads that reach no device
// ("Invalid read at addr ..."), among them the callback's device-ID reads
// through ECAM, which are what only an S3 resume makes. Check reads the
// xz-compressed capture as it is kept.
TEST(CheckQemuCapture, AnOvmfResumeMatchesAsS3Only) {
  const Outcome run =
      tarvik_sim({"check", "--executor", "native", "--board", "qemu-q35", "--format", "json",
                  TARVIK_SOURCE_DIR "/tests/data/qemu-ovmf-s3-resume.trace.xz"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto objects = split_lines(run.out);
  // Asserted before the first object is read: without output there would be nothing to index.
  ASSERT_FALSE(objects.empty());
  const auto result = nlohmann::json::parse(objects[0]);
  EXPECT_EQ(result["match"], true) << result["divergence"].dump();
  EXPECT_EQ(result["module_accesses"], 100347);  // ports and the memory nothing decodes
  // An exact list, so a second boot mode that fitted the capture as well would fail the test.
  EXPECT_EQ(result["matching_inputs"]["boot mode"], nlohmann::json::array({"S3"}));
}

// Exit status 0 needs at least one of the module's accesses compared: a
// view that sees none of them, declared or given, or a capture of other code
// only, is its own verdict.
TEST(CheckCommandLine, NothingComparedIsStatusThree) {
  TempDir dir;
  const Outcome booted = tarvik_sim({"boot", "--executor", "native", "--format", "json"});
  ASSERT_EQ(booted.status, 0);
  const fs::path capture = dir.write("cap.jsonl", booted.out);
  const fs::path declared =
      dir.write("declared.jsonl", R"({"type":"capture","view":"io:0x80;mem:none"})"
                                  "\n" +
                                      booted.out);
  const fs::path others = dir.write("others.csv",
                                    "space,dir,width,address,value\nio,write,8,0x80,0x11\n"
                                    "io,read,8,0x60,0x00\n");
  const fs::path board = dir.path() / "board.toml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {"view without the module's ports",
       {"--view", "io:0x80;mem:none", capture.string()},
       "the module makes no access within this view ("},
      {"declared view", {declared.string()}, "the module makes no access within this view"},
      {"capture of other code",
       {others.string()},
       "the capture holds none of the accesses the module makes within this view (2 others "
       "skipped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", "--executor", "native", "--emit-board",
                                     board.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome text = tarvik_sim(args);
    EXPECT_EQ(text.status, 3) << text.out << text.err;
    EXPECT_NE(text.out.find(std::string("nothing of the module to compare: ") + c.why),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("matches"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Board after"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("not written"), std::string::npos) << text.err;
    EXPECT_FALSE(fs::exists(board));
    args.insert(args.begin() + 1, {"--format", "json"});
    const Outcome json = tarvik_sim(args);
    EXPECT_EQ(json.status, 3);
    const auto objects = split_lines(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    const auto result = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(result["verdict"], "nothing to compare");
    EXPECT_EQ(result["match"], false);
    EXPECT_EQ(result["module_accesses"], 0);
  }
}

TEST(CheckCommandLine, ExitStatusJsonAndTheEmittedBoardRun) {
  TempDir dir;
  // The whole round on the command line: boot writes a capture, check matches it and emits a
  // board, and run boots that board again. The options set a resume with the request pending,
  // valid CMOS and a slow EC, all of which the emitted board has to carry.
  const Outcome booted = tarvik_sim({"boot", "--executor", "native", "--s3", "--request", "--cmos",
                                     "valid", "--ec", "slow:3", "--format", "json"});
  ASSERT_EQ(booted.status, 0);
  const fs::path capture = dir.write("cap.jsonl", booted.out);
  const fs::path board = dir.path() / "board.toml";
  const Outcome matched =
      tarvik_sim({"check", "--executor", "native", "--format", "json", "--emit-board",
                  board.string(), "--s3", "--request", "--cmos", "valid", capture.string()});
  EXPECT_EQ(matched.status, 0) << matched.err;
  const auto objects = split_lines(matched.out);
  // One object for the check and one for the summary, in this order; both are indexed below.
  ASSERT_EQ(objects.size(), 2u);
  const auto result = nlohmann::json::parse(objects[0]);
  EXPECT_EQ(result["type"], "check");
  EXPECT_EQ(result["match"], true);
  EXPECT_EQ(result["matching_inputs"]["boot mode"], nlohmann::json::array({"S3"}));
  EXPECT_EQ(nlohmann::json::parse(objects[1])["type"], "summary");

  const Outcome run = tarvik_sim(
      {"run", "--executor", "native", "--format", "json", "--trace", "full", board.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> captured, replayed;
  // The two programs also print objects that are no accesses, and those may differ, so only the
  // accesses are kept. Parsing and dumping them again gives both sides the same key order and
  // spacing.
  for (const auto& l : split_lines(booted.out)) {
    auto j = nlohmann::json::parse(l);
    if (j["type"] == "access") captured.push_back(j.dump());
  }
  for (const auto& l : split_lines(run.out)) {
    auto j = nlohmann::json::parse(l);
    if (j["type"] == "access") replayed.push_back(j.dump());
  }
  // Compares whole objects, not just the bus cycles: the accesses must agree in all their keys and
  // in their order.
  EXPECT_EQ(replayed, captured);

  std::string altered = booted.out;
  // Changes the first value of 0xA5 in the output. Both texts have six characters with their
  // quotes, so the line keeps its length and remains valid JSON.
  altered.replace(altered.find("\"0xA5\""), 6, "\"0x00\"");
  const Outcome diverged = tarvik_sim({"check", "--executor", "native", "--s3", "--request",
                                       dir.write("alt.jsonl", altered).string()});
  // 1 is the status for a capture that was read and diverges, apart from 0 for a match and 2 for
  // input errors.
  EXPECT_EQ(diverged.status, 1);
  EXPECT_NE(diverged.out.find("capture diverges at line"), std::string::npos) << diverged.out;
  EXPECT_NE(diverged.out.find("> line"), std::string::npos);
}

}  // namespace
