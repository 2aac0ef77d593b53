// check on a logic analyzer's recording of the LPC bus: a boot's LPC cycles
// drawn as the analyzer would record them (session file or VCD, any sample
// rate, other agents' cycles between) match with no board options, the
// PCH's hidden state found by the search; a one-nibble change diverges at
// that cycle, with its time; a recording that starts late is named so.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "BootCycles.h"
#include "lpc/Waveform.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 65536> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    r.out.append(buffer.data(), got);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string sim() { return TARVIK_SIM_BINARY; }

// The check's own object, the first line of its JSON.
Json check_json(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"type\":\"check\"", 0) == 0) return Json::parse(line);
  }
  return Json();
}

class Scratch {
 public:
  Scratch() : dir_(fs::temp_directory_path() / ("check-recording-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Each boot of a scenario's run as a capture of its own, the boot's header
// line first: what `lpc-wave --boot` draws.
std::vector<std::string> scenario_boots(const std::string& scenario) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto& boots = cache[scenario];
  if (!boots.empty()) return boots;
  const Ran r = run(sim() + " run " + std::string(TARVIK_SCENARIO_DIR) + "/" + scenario +
                    ".toml --format json --trace full");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"type\":\"boot\"", 0) == 0) boots.emplace_back();
    if (!boots.empty()) boots.back() += line + "\n";
  }
  for (std::size_t i = 0; i < boots.size(); ++i) {
    const std::string file = scratch().path(scenario + "-" + std::to_string(i + 1) + ".jsonl");
    std::ofstream(file) << boots[i];
    boots[i] = file;
  }
  return boots;
}

std::vector<lpc::WaveItem> boot_items(const std::string& capture) {
  std::vector<lpc::WaveItem> items;
  std::string error;
  EXPECT_TRUE(lpcwave::read_boot_cycles(capture, items, error)) << error;
  return items;
}

// Draws `items` into `file` (.sr or .vcd by its name), the channels named
// as an analyzer's user names them.
void draw(const std::vector<lpc::WaveItem>& items, lpc::WaveOptions options,
          const std::string& file, std::optional<lpc::Waveform>* kept = nullptr) {
  options.channel_names.assign(options.unitsize * 8, "");
  options.channel_names[options.bits.lclk] = "LCLK";
  options.channel_names[options.bits.lframe] = "LFRAME#";
  for (unsigned k = 0; k < 4; ++k)
    options.channel_names[options.bits.lad[k]] = "LAD" + std::to_string(k);
  std::string message;
  auto wave = lpc::Waveform::make(items, options, message);
  ASSERT_TRUE(wave) << message;
  std::string error;
  if (file.ends_with(".vcd")) {
    ASSERT_TRUE(lpc::write_vcd(*wave, file, {}, error)) << error;
  } else {
    ASSERT_TRUE(lpc::write_session(*wave, file, error)) << error;
  }
  if (kept != nullptr) *kept = std::move(wave);
}

struct BootRow {
  const char* scenario;
  unsigned boot;  // from 1
  const char* format;
  std::uint64_t samplerate_hz;
  unsigned others_every;  // another agent's cycle after every N; 0: none
};

class Waveform : public testing::TestWithParam<BootRow> {};

// Every boot of the shipped scenarios but the power cut's first: there the
// simulated board drops the writes after the cut while the module runs on,
// which no real recording shows (the bus goes quiet with the power).
const BootRow kBootRows[] = {
    {"first-boot-blank", 1, "sr", 100'000'000, 0},
    {"first-boot-blank", 1, "vcd", 1'000'000'000, 3},
    {"power-cut-restore", 2, "sr", 250'000'000, 5},
    {"power-cut-restore", 2, "vcd", 200'000'000, 0},
    {"s3-resume-request", 1, "sr", 200'000'000, 2},
    {"s3-resume-request", 1, "vcd", 100'000'000, 7},
    {"s3-resume-request", 2, "sr", 1'000'000'000, 4},
    {"s3-resume-request", 2, "vcd", 250'000'000, 0},
    // 200,000 polls: as a VCD, a hundred megabytes of text.
    {"stuck-ec", 1, "sr", 200'000'000, 1000},
    {"stuck-ec", 1, "sr", 100'000'000, 0},
    {"unknown-pch", 1, "sr", 100'000'000, 3},
    {"unknown-pch", 1, "vcd", 1'000'000'000, 1},
};

TEST_P(Waveform, Matches) {
  const BootRow& row = GetParam();
  const auto boots = scenario_boots(row.scenario);
  ASSERT_GE(boots.size(), row.boot);
  std::vector<lpc::WaveItem> items = boot_items(boots[row.boot - 1]);
  const std::size_t module_cycles = items.size();
  if (row.others_every != 0) items = lpc::with_other_agents(items, row.others_every);
  lpc::WaveOptions options;
  options.samplerate_hz = row.samplerate_hz;
  const std::string file =
      scratch().path(std::string(row.scenario) + "-" + std::to_string(row.boot) + "." + row.format);
  draw(items, options, file);
  const Ran r = run(sim() + " check --format json " + file);
  const Json j = check_json(r.out);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_EQ(j["verdict"], "match");
  EXPECT_EQ(j["format"], row.format == std::string("vcd") ? "vcd" : "sigrok session");
  EXPECT_EQ(j["module_accesses"], module_cycles);
  // The other agents' POST codes and Super I/O reads are skipped accesses;
  // their firmware reads are cycles that no access comes from.
  const auto firmware = std::count_if(items.begin(), items.end(), [](const lpc::WaveItem& i) {
    return i.cycle.kind == lpc::CycleKind::Firmware;
  });
  EXPECT_EQ(j["skipped"], items.size() - module_cycles - static_cast<std::size_t>(firmware));
  EXPECT_TRUE(j.contains("timing"));
  EXPECT_EQ(j["searched"].size(), 3u);
  EXPECT_FALSE(j.contains("late_start"));
}

INSTANTIATE_TEST_SUITE_P(Boot, Waveform, testing::ValuesIn(kBootRows),
                         [](const testing::TestParamInfo<BootRow>& info) {
                           std::string name =
                               std::string(info.param.scenario) + "_" +
                               std::to_string(info.param.boot) + "_" + info.param.format + "_" +
                               std::to_string(info.param.samplerate_hz / 1'000'000) + "M";
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The S3 resume with the request pending, drawn with other agents between.
struct Drawn {
  std::vector<lpc::WaveItem> items;
  std::vector<std::size_t> module;  // the module's items, by place in `items`
};

Drawn s3_resume_items() {
  Drawn d;
  const auto boots = scenario_boots("s3-resume-request");
  std::vector<lpc::WaveItem> own = boot_items(boots.at(0));
  for (lpc::WaveItem& i : own) i.cycle.sync = lpc::Sync::Ready;
  d.items = lpc::with_other_agents(own, 4);
  // The other agents' cycles are a POST code, a Super I/O read and a
  // firmware read; the module's are at its ports.
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    const lpc::Cycle& c = d.items[i].cycle;
    const bool module = c.kind == lpc::CycleKind::Io &&
                        (c.address == 0xED || (c.address >= 0x25C && c.address <= 0x25F));
    if (module) d.module.push_back(i);
  }
  return d;
}

struct Nibble {
  const char* name;
  // Which of the module's cycles, and what changes in it.
  std::uint32_t address;
  std::optional<std::uint8_t> data;  // the cycle's data, for picking it
  bool write;
  std::uint32_t new_address;
  std::optional<std::uint8_t> new_data;
};

TEST(RecordingCheck, NibbleChangeDivergesThereWithItsTime) {
  const Nibble cases[] = {
      {"EC command written as data", 0x25D, 0xB2, true, 0x25C, std::nullopt},
      {"EC command value", 0x25D, 0xB2, true, 0x25D, 0xB3},
      {"resume notice data value", 0x25C, 0x16, true, 0x25C, 0x1E},
      {"EC status read at the data port", 0x25D, std::nullopt, false, 0x25C, std::nullopt},
      {"board controller index at its data port", 0x25E, 0x30, true, 0x25F, std::nullopt},
      {"delay write value", 0xED, 0x00, true, 0xED, 0x40},
  };
  const Drawn base = s3_resume_items();
  for (const Nibble& n : cases) {
    SCOPED_TRACE(n.name);
    Drawn d = base;
    // The first of the module's cycles that fits, past its first.
    std::optional<std::size_t> at;
    for (std::size_t k = 1; k < d.module.size() && !at; ++k) {
      const lpc::Cycle& c = d.items[d.module[k]].cycle;
      if (c.address == n.address && (c.dir == lpc::Direction::Write) == n.write &&
          (!n.data || c.data.at(0) == *n.data))
        at = d.module[k];
    }
    ASSERT_TRUE(at);
    lpc::Cycle& c = d.items[*at].cycle;
    c.address = n.new_address;
    if (n.new_data) c.data = {*n.new_data};
    lpc::WaveOptions options;
    options.samplerate_hz = 200'000'000;
    const std::string file = scratch().path("nibble.sr");
    std::optional<lpc::Waveform> wave;
    draw(d.items, options, file, &wave);
    ASSERT_TRUE(wave);
    const Ran r = run(sim() + " check --format json " + file);
    ASSERT_EQ(r.status, 1) << r.out.substr(0, 2000);
    const Json j = check_json(r.out);
    // Every item is one decoded cycle, numbered from 1.
    EXPECT_EQ(j["divergence"]["captured"]["line"], *at + 1);
    const std::uint64_t sample = wave->sample_at(wave->rise_ps(wave->start_clock(*at)));
    EXPECT_DOUBLE_EQ(j["divergence_t_ns"].get<double>(), static_cast<double>(sample) * 5.0);
    const Ran text = run(sim() + " check " + file);
    EXPECT_NE(text.out.find("The diverging cycle " + std::to_string(*at + 1) + " began at "),
              std::string::npos)
        << text.out.substr(0, 2000);
  }
}

TEST(RecordingCheck, LateStartNamesModulesFirstAccess) {
  const auto boots = scenario_boots("first-boot-blank");
  std::vector<lpc::WaveItem> items = boot_items(boots.at(0));
  // The analyzer triggered during the CMOS restore: its first cycles are the
  // module's 40th on.
  items.erase(items.begin(), items.begin() + 40);
  const std::string file = scratch().path("late.vcd");
  draw(items, {}, file);
  const Ran r = run(sim() + " check --format json " + file);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  const Json j = check_json(r.out);
  ASSERT_TRUE(j.contains("late_start")) << r.out.substr(0, 2000);
  EXPECT_EQ(j["late_start"]["line"], 1);
  EXPECT_GT(j["late_start"]["module_seq"].get<int>(), 40);
  EXPECT_EQ(j["module_accesses"], items.size());
  const Ran text = run(sim() + " check " + file);
  EXPECT_NE(text.out.find("The capture begins after the module did: its first access of the "
                          "module, cycle 1 (I/O delay <- 0x00), is the module's access #"),
            std::string::npos)
      << text.out.substr(0, 2000);
}

TEST(RecordingCheck, OptionsPinWhatTheSearchTries) {
  const auto boots = scenario_boots("s3-resume-request");
  const std::string file = scratch().path("s3.sr");
  draw(boot_items(boots.at(0)), {}, file);
  struct Case {
    const char* options;
    int status;
    std::size_t combinations;
    std::size_t searched;
  };
  const Case cases[] = {
      {"", 0, 432, 3},
      {"--s3", 0, 216, 2},
      {"--no-s3", 1, 216, 2},
      {"--s3 --request --cmos valid", 0, 54, 0},
      {"--s3 --no-request --cmos valid", 1, 54, 0},
      {"--cmos blank", 1, 216, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Ran r = run(sim() + " check --format json " + c.options + " " + file);
    EXPECT_EQ(r.status, c.status);
    const Json j = check_json(r.out);
    EXPECT_EQ(j["combinations"].size(), c.combinations);
    EXPECT_EQ(j.value("searched", Json::array()).size(), c.searched);
  }
  // What the search found names itself: the PM registers said S3, CMOS was
  // valid and the request pending.
  const Json j = check_json(run(sim() + " check --format json " + file).out);
  EXPECT_EQ(j["matching_inputs"]["PM registers"], Json::array({"S3"}));
  EXPECT_EQ(j["matching_inputs"]["CMOS"], Json::array({"valid"}));
  EXPECT_EQ(j["matching_inputs"]["request bit"], Json::array({"1"}));
  EXPECT_EQ(j["board_sections"]["captured"],
            Json::array({"the EC (0x25C/0x25D)", "the board controller (0x25E/0x25F)"}));
}

TEST(RecordingCheck, RawAndVcdOnStandardInput) {
  const auto boots = scenario_boots("first-boot-blank");
  const std::vector<lpc::WaveItem> items = boot_items(boots.at(0));
  // The signals on other bits than the usual, named by number only.
  lpc::WaveOptions options;
  options.samplerate_hz = 100'000'000;
  options.bits = {0, 7, {3, 4, 5, 6}};
  std::string message;
  auto wave = lpc::Waveform::make(items, options, message);
  ASSERT_TRUE(wave) << message;
  const std::string raw = scratch().path("boot.bin");
  std::string error;
  ASSERT_TRUE(lpc::write_raw(*wave, raw, error)) << error;
  const Ran r = run("cat " + raw + " | " + sim() +
                    " check - --samplerate 100M --unitsize 1 "
                    "--channels lclk=0,lframe=7,lad0=3,lad1=4,lad2=5,lad3=6");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.rfind("Capture - (raw samples, view io:0x00ED,0x025C-0x025F;", 0), 0) << r.out;

  const std::string vcd = scratch().path("boot.vcd");
  draw(items, {}, vcd);
  const Ran piped = run("gzip -c " + vcd + " | " + sim() + " check /dev/stdin");
  EXPECT_EQ(piped.status, 0) << piped.out.substr(0, 2000);
}

TEST(RecordingCheck, BadInputAndMisplacedOptionsRefused) {
  const auto boots = scenario_boots("first-boot-blank");
  const std::string session = scratch().path("refused.sr");
  draw(boot_items(boots.at(0)), {}, session);
  const std::string quiet = scratch().path("quiet.bin");
  std::ofstream(quiet) << std::string(4096, '\xFF');
  const std::string kQuietChannels = "--channels lclk=0,lframe=1,lad0=2,lad1=3,lad2=4,lad3=5 ";
  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {"cat " + session + " | " + sim() + " check -", "cannot be read from standard input"},
      {sim() + " check --channels lclk=0 " + boots.at(0), "are for a logic analyzer's recording"},
      {sim() + " check --samplerate 100M " + boots.at(0), "raw samples need both"},
      {sim() + " check --samplerate 100M --unitsize 1 " + kQuietChannels + quiet,
       "LCLK never changes"},
      {sim() + " check --channels lclk=9 " + session, "the LPC signals:"},
      {sim() + " check --samplerate fast --unitsize 1 " + quiet, "--samplerate: 'fast'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Ran r = run(c.command);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(RecordingCheck, JsonLinesTimesGiveTimeOnTheBus) {
  // A boot's own JSON Lines with a time on each access, one a microsecond,
  // as tarvik-sim lpc gives them.
  const auto boots = scenario_boots("first-boot-blank");
  std::ifstream in(boots.at(0));
  const std::string capture = scratch().path("timed.jsonl");
  std::ofstream out(capture);
  std::uint64_t first_seq = 0;
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    if (j["type"] == "access") {
      j["t_ns"] = j["seq"].get<std::uint64_t>() * 1000 + 0.5;
      if (first_seq == 0 && j["space"] != "cpu" && j["space"] != "pei")
        first_seq = j["seq"].get<std::uint64_t>();
    }
    out << j.dump() << "\n";
  }
  out.close();
  const Ran r = run(sim() + " check --format json " + capture);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  const Json j = check_json(r.out);
  ASSERT_TRUE(j.contains("timing")) << r.out.substr(0, 2000);
  EXPECT_DOUBLE_EQ(j["timing"]["first_t_ns"].get<double>(),
                   static_cast<double>(first_seq) * 1000 + 0.5);

  const std::string bad = scratch().path("untimed.jsonl");
  std::ofstream(bad)
      << R"({"space":"io","dir":"write","width":8,"address":"0x00ED","value":"0x00","t_ns":-4})"
      << "\n";
  const Ran refused = run(sim() + " check " + bad);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("\"t_ns\" must be a number of nanoseconds"), std::string::npos)
      << refused.out;
}

}  // namespace
}  // namespace tarvik
