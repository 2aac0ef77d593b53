// tarvik-sim as a user meets it: the built binary, its messages and exit
// statuses, its JSON output and its NVRAM file; and the trace annotation
// on a board driven cycle by cycle.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Annotate.h"
#include "Board.h"
#include "Nvram.h"
#include "Summary.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarvik-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

Outcome tarvik_sim(const std::vector<std::string>& args) {
  TempDir dir;
  std::string command = quoted(TARVIK_SIM_BINARY);
  for (const auto& a : args) command += " " + quoted(a);
  command += " >" + quoted((dir.path() / "out").string()) + " 2>" +
             quoted((dir.path() / "err").string()) + " </dev/null";
  const int raw = std::system(command.c_str());
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(dir.path() / "out");
  run.err = slurp(dir.path() / "err");
  return run;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) objects.push_back(json::parse(line));
  return objects;
}

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// ---- arguments ------------------------------------------------------------------

struct ArgCase {
  std::vector<std::string> args;
  std::vector<std::string> in_stderr;
};

const ArgCase kBadArguments[] = {
    {{}, {"A subcommand is required"}},
    {{"boot", "--frob"}, {"--frob"}},
    {{"boot", "--pch", "zz"}, {"--pch", "'zz'", "h, lp, unknown"}},
    {{"boot", "--pch", "0x1FFFF"}, {"--pch"}},
    {{"boot", "--ec", "slow:0"}, {"--ec", "slow:N"}},
    {{"boot", "--ec", "sometimes"}, {"--ec"}},
    {{"boot", "--lpc-slot", "4=0x1"}, {"--lpc-slot", "0 to 3"}},
    {{"boot", "--lpc-slot", "1"}, {"--lpc-slot"}},
    {{"boot", "--cut-after", "-1"}, {"--cut-after", "'-1'"}},
    {{"boot", "--trace", "some"}, {"--trace"}},
    {{"boot", "--format", "xml"}, {"--format"}},
    {{"boot", "--executor", "qemu"}, {"--executor"}},
    {{"boot", "--board", "nope"}, {"--board", "'nope'", "default"}},
    {{"boot", "--cmos", "valid", "--nvram", "x.cmos"}, {"excludes"}},
    {{"boot", "--image", "/nonexistent/TarvikPeim.efi"},
     {"/nonexistent/TarvikPeim.efi is missing", "cmake --build", "--target tarvik_image"}},
    {{"boot", "--image", TARVIK_SCENARIO_DIR "/README.md"}, {"cannot boot image", "README.md"}},
    {{"boot", "--executor", "native", "--cmos", "/nonexistent.cmos"},
     {"/nonexistent.cmos: cannot be read"}},
    {{"run"}, {"SCENARIO"}},
    {{"run", "/nonexistent.toml"}, {"/nonexistent.toml: cannot be read"}},
};

TEST(CliArguments, BadInputIsNamedOnStderrWithExitStatus2) {
  for (const ArgCase& c : kBadArguments) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome run = tarvik_sim(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    for (const auto& text : c.in_stderr)
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  }
}

// ---- scenario files --------------------------------------------------------------

struct ScenarioCase {
  const char* text;
  unsigned line;
  const char* field;  // and part of the message
};

const ScenarioCase kBadScenarios[] = {
    {"description = \n", 1, ""},
    {"description = \"x\"\nfrob = 1\n[[boot]]\n", 2, "frob: unknown key"},
    {"description = \"no boots\"\n", 1, "boot: a scenario needs at least one"},
    {"[[boot]]\ns3 = \"yes\"\n", 2, "boot[1].s3: must be true or false"},
    {"[[boot]]\n[[boot]]\ncut_after = -5\n", 3, "boot[2].cut_after: must be an integer"},
    {"[board]\npch = \"zz\"\n[[boot]]\n", 2, "board.pch: PCH 'zz'"},
    {"[board]\nec = \"slow:x\"\n[[boot]]\n", 2, "board.ec"},
    {"[board]\nprofile = \"nope\"\n[[boot]]\n", 2, "board.profile: board 'nope'"},
    {"[board]\nlpc_slots = { 5 = 1 }\n[[boot]]\n", 2, "board.lpc_slots.5"},
    {"[board]\ncmos = \"missing.cmos\"\n[[boot]]\n", 2, "board.cmos"},
    {"[[boot]]\n[boot.expect]\ncmos = { 0x10 = 1 }\n", 3, "boot[1].expect.cmos"},
    {"[[boot]]\n[boot.expect]\ncmos = { 0xF8 = 256 }\n", 3, "boot[1].expect.cmos.0xF8"},
    {"[[boot]]\n[boot.expect]\nec_ram = { low = 1 }\n", 3, "boot[1].expect.ec_ram.low"},
    {"[[boot]]\n[boot.expect]\nwindows = { io9 = 1 }\n", 3,
     "boot[1].expect.windows.io9: unknown key"},
    {"[[boot]]\n[boot.expect]\nno_breach = true\n", 3, "boot[1].expect.no_breach: unknown key"},
};

TEST(CliScenarioFiles, ErrorsNameFileLineAndField) {
  TempDir dir;
  for (const ScenarioCase& c : kBadScenarios) {
    SCOPED_TRACE(c.text);
    const fs::path file = dir.write("bad.toml", c.text);
    const Outcome run = tarvik_sim({"run", "--executor", "native", file.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string where = file.string() + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.field), std::string::npos) << run.err;
  }
}

TEST(CliScenarioFiles, FailedExpectationExitsWith1AndSaysWhat) {
  TempDir dir;
  const fs::path file =
      dir.write("wrong.toml", "[[boot]]\n[boot.expect]\ncmos = { 0xF8 = 0x00, 0xE9 = 0x3F }\n");
  const Outcome run = tarvik_sim({"run", "--executor", "native", file.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("FAIL  cmos[0xF8] = 0xA5, expected 0x00"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok    cmos[0xE9] = 0x3F"), std::string::npos) << run.out;

  const fs::path right =
      dir.write("right.toml", "[[boot]]\n[boot.expect]\ncmos = { 0xF8 = 0xA5 }\n");
  EXPECT_EQ(tarvik_sim({"run", "--executor", "native", right.string()}).status, 0);

  // The same verdict in JSON: an expect object per boot, then the result.
  const Outcome as_json =
      tarvik_sim({"run", "--executor", "native", "--format", "json", file.string()});
  EXPECT_EQ(as_json.status, 1);
  const auto objects = json_lines(as_json.out);
  ASSERT_EQ(objects.size(), 4u);  // boot, summary, expect, result
  EXPECT_EQ(objects[2]["type"], "expect");
  EXPECT_EQ(
      objects[2]["checks"][1],  // in cell order
      json({{"what", "cmos[0xF8]"}, {"expected", "0x00"}, {"actual", "0xA5"}, {"ok", false}}));
  EXPECT_EQ(objects[3]["type"], "result");
  EXPECT_EQ(objects[3]["failed"], 1);
  EXPECT_EQ(objects[3]["ok"], false);
}

// The default executor is the shipped image; it boots the same board clean.
TEST(CliDefaults, BootRunsTheShippedImage) {
  const Outcome run = tarvik_sim(
      {"boot", "--s3", "--request", "--cmos", "valid", "--format", "json", "--trace", "none"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["executor"], "image");
  EXPECT_TRUE(objects[1]["faults"].empty());
  EXPECT_EQ(objects[1]["gpio_smi"].size(), 2u);
  EXPECT_EQ(objects[1]["ec"]["ram_changed"][0]["address"], "0x07F5");
}

// ---- JSON -----------------------------------------------------------------------

const std::set<std::string> kAccessKeys = {"type",  "seq",     "space",  "dir",
                                           "width", "address", "value",  "device",
                                           "reg",   "dropped", "meaning"};
const std::set<std::string> kSummaryKeys = {
    "type",   "boot",       "board",    "accesses",         "dropped_writes",
    "lpc",    "cmos",       "ec",       "board_controller", "gpio_smi",
    "smi_en", "interrupts", "statuses", "breaches",         "faults"};

TEST(CliJson, OneObjectPerAccessThenTheSummaryWithTheDocumentedFields) {
  const std::vector<std::string> args = {"boot",      "--executor", "native", "--s3",
                                         "--request", "--cmos",     "valid",  "--ec",
                                         "slow:3",    "--format",   "json"};
  const Outcome run = tarvik_sim(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto objects = json_lines(run.out);
  ASSERT_GE(objects.size(), 3u);
  EXPECT_EQ(keys_of(objects.front()),
            (std::set<std::string>{"type", "boot", "name", "executor", "board", "s3", "request",
                                   "cut_after", "cmos_before"}));
  EXPECT_EQ(objects.front()["type"], "boot");
  const json& summary = objects.back();
  ASSERT_EQ(summary["type"], "summary");
  EXPECT_EQ(keys_of(summary), kSummaryKeys);

  // Every access, in order, unfolded.
  std::uint64_t seq = 0;
  for (std::size_t i = 1; i + 1 < objects.size(); ++i) {
    const json& a = objects[i];
    ASSERT_EQ(keys_of(a), kAccessKeys) << a.dump();
    EXPECT_EQ(a["seq"], ++seq);
    EXPECT_TRUE(a["meaning"].is_string() && !a["meaning"].get<std::string>().empty());
    if (a["space"] == "io" || a["space"] == "mem") {
      const std::string address = a["address"];
      EXPECT_EQ(address.size(), a["space"] == "io" ? 6u : 10u) << address;
    } else {
      EXPECT_TRUE(a["address"].is_null());
    }
  }
  EXPECT_EQ(summary["accesses"], seq);
  EXPECT_EQ(summary["lpc"]["io_windows"].size(), 4u);
  EXPECT_EQ(summary["cmos"]["bytes"].get<std::string>().size(), 32u * 3 - 1);
  EXPECT_TRUE(summary["cmos"]["signature_valid"].get<bool>());
  EXPECT_EQ(summary["statuses"]["entry"], "EFI_SUCCESS");
  EXPECT_TRUE(summary["breaches"].is_array());

  // Stable: the same boot gives the same bytes, so two runs can be diffed.
  EXPECT_EQ(tarvik_sim(args).out, run.out);

  // No trace: the boot's header and its summary only.
  std::vector<std::string> quiet = args;
  quiet.insert(quiet.end(), {"--trace", "none"});
  const auto brief = json_lines(tarvik_sim(quiet).out);
  ASSERT_EQ(brief.size(), 2u);
  EXPECT_EQ(brief[1], summary);
}

TEST(CliText, FitsEightyColumnsAndHasNoColourOffATerminal) {
  const Outcome run = tarvik_sim({"boot", "--executor", "native", "--s3", "--request", "--ec",
                                  "slow:6", "--lpc-slot", "1=0x00FC0801", "--cut-after", "400"});
  ASSERT_NE(run.status, 2) << run.err;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  EXPECT_NE(run.out.find("== Board after"), std::string::npos);
}

// ---- NVRAM ----------------------------------------------------------------------

std::size_t cmos_data_writes(const std::vector<json>& objects) {
  std::size_t n = 0;
  for (const auto& o : objects) {
    if (o["type"] == "access" && o["dir"] == "write" && o["device"] == "rtc" &&
        o["reg"] != "CMOS index")
      ++n;
  }
  return n;
}

TEST(CliNvram, FirstBootRestoresTheDefaultsAndTheSecondLeavesThemAlone) {
  TempDir dir;
  const fs::path nvram = dir.path() / "board.cmos";
  const std::vector<std::string> args = {"boot",         "--executor", "native", "--nvram",
                                         nvram.string(), "--format",   "json"};
  const Outcome first = tarvik_sim(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_GT(cmos_data_writes(json_lines(first.out)), 32u);
  const auto saved = tarvik::cli::read_cmos_file(nvram.string());
  ASSERT_TRUE(saved.contents) << saved.error.format();
  EXPECT_EQ(*saved.contents, tarvik::sim::CmosContents::valid_defaults());
  const std::string after_first = slurp(nvram);

  const Outcome second = tarvik_sim(args);
  ASSERT_EQ(second.status, 0) << second.err;
  const auto objects = json_lines(second.out);
  EXPECT_EQ(cmos_data_writes(objects), 0u);
  EXPECT_TRUE(objects.back()["cmos"]["changed"].empty());
  EXPECT_EQ(slurp(nvram), after_first);

  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CliNvram, APowerCutReachesTheFileAndTheNextBootRepairsIt) {
  TempDir dir;
  const std::string nvram = (dir.path() / "board.cmos").string();
  // A cut in the middle of the restore: no signature reaches the battery.
  ASSERT_NE(
      tarvik_sim({"boot", "--executor", "native", "--nvram", nvram, "--cut-after", "250"}).status,
      2);
  auto cut = tarvik::cli::read_cmos_file(nvram);
  ASSERT_TRUE(cut.contents);
  EXPECT_NE(cut.contents->bytes[0xF8], 0xA5);
  ASSERT_EQ(tarvik_sim({"boot", "--executor", "native", "--nvram", nvram}).status, 0);
  EXPECT_EQ(*tarvik::cli::read_cmos_file(nvram).contents,
            tarvik::sim::CmosContents::valid_defaults());
}

struct BadNvram {
  const char* text;
  unsigned line;
  const char* in_message;
};

std::string nvram_with(const std::string& replace, const std::string& by) {
  std::string text = tarvik::cli::cmos_file_text(tarvik::sim::CmosContents::valid_defaults());
  return text.replace(text.find(replace), replace.size(), by);
}

TEST(CliNvram, AMalformedFileIsAnErrorAndStaysAsItWas) {
  const std::string seven = nvram_with("0xF8 = [0xA5, 0x00,", "0xF8 = [0xA5,");
  const std::string wide = nvram_with("0xF8 = [0xA5,", "0xF8 = [0x1A5,");
  const std::string missing =
      nvram_with("0xF0 = [0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]\n", "");
  const std::string tag = nvram_with("tarvik-sim cmos", "something else");
  const std::string twice = nvram_with("0xF8 = [", "0xf8 = [0, 0, 0, 0, 0, 0, 0, 0]\n0xF8 = [");
  const std::string cut = tarvik::cli::cmos_file_text({}).substr(0, 300);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {seven, "cells.0xF8: must be an array of 8 bytes"},
      {wide, "cells.0xF8[0]"},
      {missing, "row 0xF0 is missing"},
      {tag, "format"},
      {twice, "row 0xF8 is given twice"},
      {cut, ":"},
      {"\x01\x02 not toml", ":1:"},
  };
  TempDir dir;
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    const fs::path file = dir.write("bad.cmos", text);
    const Outcome run = tarvik_sim({"boot", "--executor", "native", "--nvram", file.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(file.string() + ":"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(slurp(file), text);
  }
}

// ---- annotation ------------------------------------------------------------------

TEST(CliAnnotation, SaysWhatEachAccessMeans) {
  tarvik::sim::Board board(tarvik::sim::BoardConfig::h_pch(), {});
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x73, 8, 0xA5);
  board.mem_write(0xE00F8084, 32, 0x001C0241);
  board.io_write(0x25D, 8, 0x81);
  board.io_write(0x25C, 8, 0x07);
  board.io_write(0x25C, 8, 0xF5);
  board.io_write(0x25C, 8, 0x00);
  board.mem_read(0xFDAE01A0, 32);
  board.mem_write(0xFDAE01A0, 32, 0x00400000);
  board.io_read(0x300, 8);
  const auto meanings = tarvik::cli::annotate_accesses(board);
  const std::vector<std::string> expected = {
      "CMOS index <- 0xF8",
      "CMOS[0xF8] <- 0xA5  signature",
      "LPC generic I/O window 0 <- 0x001C0241  ports 0x240-0x25F, enabled",
      "EC command 0x81  EC RAM write",
      "EC data 0x07  RAM address high",
      "EC data 0xF5  RAM address low",
      "EC data 0x00  value: EC RAM[0x07F5] <- 0x00",
      "GPIO community 0xAE SMI enable -> 0x00000000",
      "GPIO community 0xAE SMI enable |= bit 22  pad 70",
      "port 0x0300 -> 0xFF  nothing decodes this address",
  };
  EXPECT_EQ(meanings, expected);
}

TEST(CliAnnotation, WritesLostToAPowerCutStillSayWhereTheyWent) {
  tarvik::sim::BoardConfig config;
  config.cut_after = 1;
  tarvik::sim::Board board(config, {});
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x73, 8, 0xA5);
  board.io_write(0x72, 8, 0x00);
  const auto meanings = tarvik::cli::annotate_accesses(board);
  EXPECT_EQ(meanings[2], "CMOS data <- 0xA5  (dropped: power cut)");
  const auto lines = tarvik::cli::trace_lines(board, tarvik::cli::TraceDetail::Summary);
  ASSERT_EQ(lines.size(), 1u);  // the index writes are bookkeeping, dropped or not
  EXPECT_EQ(lines[0].access->seq, 3u);
}

TEST(CliAnnotation, LongRunsOfStatusPollsFoldIntoOneLine) {
  tarvik::sim::BoardConfig config;
  config.ec.busy_polls = 9;
  config.lpc_gen_io[0] = 0x001C0241;
  tarvik::sim::Board board(config, {});
  board.io_write(0x25D, 8, 0xB2);
  for (int i = 0; i < 10; ++i) {
    board.io_write(0xED, 8, 0);
    board.io_read(0x25D, 8);
  }
  board.io_write(0x25C, 8, 0x16);
  // A short wait stays as it is.
  board.io_write(0xED, 8, 0);
  board.io_read(0x25D, 8);

  // And a byte that does not wait: the board's breach goes with its line.
  board.io_write(0x25D, 8, 0x81);

  const auto lines = tarvik::cli::trace_lines(board, tarvik::cli::TraceDetail::Full);
  ASSERT_EQ(lines.size(), 6u);
  ASSERT_EQ(lines[5].breaches.size(), 2u);  // and interrupts are on for an EC RAM write
  EXPECT_EQ(lines[5].breaches[0]->kind, "ec-ibf-overrun");
  EXPECT_EQ(lines[5].breaches[1]->kind, "ec-ram-write-unguarded");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].breaches.empty()) << i;
  std::ostringstream text;
  tarvik::cli::print_trace_text(text, lines, {});
  EXPECT_NE(text.str().find("EC command 0x81  EC RAM write\n        !! breach ec-ibf-overrun"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(lines[1].polls, 10u);
  EXPECT_EQ(lines[1].access->seq, 3u);  // the first status read
  EXPECT_EQ(lines[1].access->address, 0x25Du);
  EXPECT_EQ(lines[1].last_seq, 21u);
  EXPECT_EQ(lines[1].meaning, "EC status read 10 times  full 9x, then ready");
  EXPECT_EQ(lines[2].meaning, "EC data 0x16  resume notice data");
  EXPECT_EQ(lines[4].meaning, "EC status -> 0x02  input buffer full");

  // With the LPC window closed nobody answers, and the port reads all ones.
  tarvik::sim::Board closed(tarvik::sim::BoardConfig{}, {});
  for (int i = 0; i < 5; ++i) {
    closed.io_write(0xED, 8, 0);
    closed.io_read(0x25D, 8);
  }
  const auto unanswered = tarvik::cli::trace_lines(closed, tarvik::cli::TraceDetail::Summary);
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].meaning, "EC status read 5 times  always full, no EC");
}

}  // namespace
