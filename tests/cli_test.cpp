// tarvik-sim as a user meets it: the built binary, its messages and exit
// statuses, its JSON output and its NVRAM file; and the trace annotation
// on a board driven cycle by cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardProfiles.h"
#include "ToolRun.h"
#include "cli/Expectations.h"
#include "cli/Sha256.h"
#include "inputs/BootSettings.h"
#include "inputs/Numbers.h"
#include "inputs/Nvram.h"
#include "inputs/Scenario.h"
#include "meaning/Annotate.h"
#include "models/Summary.h"
#include "report/SummaryText.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvik::test::Outcome;
using tarvik::test::quoted;
using tarvik::test::run_tool;
using tarvik::test::RunOptions;
using tarvik::test::slurp;
using tarvik::test::TempDir;

// Root may write any file, so a run that must meet a file's permissions
// runs as this unprivileged user when the tests run as root.
constexpr unsigned kUnprivilegedId = 65534;  // nobody

// The result is a piece of shell text, "setpriv --reuid=65534 --regid=65534 --clear-groups -- ",
// and its trailing space lets a command be appended directly. The group and the supplementary
// groups go along with the user, since a group kept from root could still open a file through its
// group bits.
std::string as_unprivileged_prefix() {
  // Each += returns prefix itself, so the nested parentheses append to this one string, innermost
  // piece first.
  std::string prefix = "setpriv --reuid=";
  (((prefix += std::to_string(kUnprivilegedId)) += " --regid=") +=
   std::to_string(kUnprivilegedId)) += " --clear-groups -- ";
  return prefix;
}

// Whether a root run can drop to kUnprivilegedId (util-linux's setpriv).
bool can_run_unprivileged() {
  // The static makes the probe run once per process. It uses the same prefix as the real runs and
  // wants a zero status, so a missing setpriv and a refused change of user both count as "cannot".
  static const bool can =
      std::system((as_unprivileged_prefix() + "true >/dev/null 2>&1").c_str()) == 0;
  return can;
}

// Runs the binary under test and returns its exit status, stdout and stderr separately. The prefix
// is added only when the tests run as root: without root the tool already meets the files'
// permissions, and it could not change user anyway.
Outcome tarvik_sim(const std::vector<std::string>& args, bool unprivileged = false) {
  RunOptions options;
  // Some cases hand the tool a fifo or /dev/zero. A tool that opened one and waited, or read
  // without end, would hold up the whole suite if there were no limit.
  options.timeout_seconds = 60;
  if (unprivileged && ::geteuid() == 0) options.prefix = as_unprivileged_prefix();
  return run_tool(TARVIK_SIM_BINARY, args, options);
}

// Parses one JSON value per line. A final newline adds no extra element and empty text gives an
// empty vector, so callers check the size before they index. A line that is not JSON, a blank one
// included, makes json::parse throw, which fails the calling test.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) objects.push_back(json::parse(line));
  return objects;
}

// Collects the top-level keys only. As a set they compare without regard to order, and a
// comparison for equality catches an extra key as well as a missing one.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Makes a damaged copy of a good file: the text of the default CMOS contents with the first
// occurrence of `replace` changed to `by`, or removed when `by` is empty. If the text no longer
// holds `replace`, find() gives npos and replace() throws std::out_of_range, so a change of file
// layout fails the test instead of quietly testing an undamaged file.
std::string nvram_with(const std::string& replace, const std::string& by) {
  std::string text = tarvik::inputs::cmos_file_text(tarvik::sim::CmosContents::valid_defaults());
  return text.replace(text.find(replace), replace.size(), by);
}

// ---- bad input -------------------------------------------------------------------

// A directory of inputs that are wrong in every way a file can be; "@" in an
// argument stands for its path. Each case must leave the directory exactly
// as it was.
class BadInputFiles {
 public:
  // Builds the whole set for every case, although a case names at most a few of the files.
  // snapshot() then also shows whether a run touched something it was never given.
  BadInputFiles() {
    fs::create_directory(dir_.path() / "adir");
    ::mkfifo((dir_.path() / "fifo").c_str(), 0644);
    // One byte over the limit of 1 MiB. A run of '#' is a single TOML comment, so the text holds
    // no syntax error that could be reported in place of the size.
    dir_.write("big.cmos", std::string(kOverOneMiB, '#'));
    // One byte over the limit of 16 MiB for images.
    dir_.write("huge.efi", std::string(16 * 1024 * 1024 + 1, '\0'));
    const fs::path ro = dir_.write("ro.cmos", "");
    // Mode 0444: it can still be read, so what the tool has to notice is that the later write back
    // would fail.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(dir_.path() / "rodir");
    // Mode 0500: nothing can be created inside, but the owner can still list and enter it.
    // snapshot() needs that, because its recursive iterator throws on a directory it may not open.
    fs::permissions(dir_.path() / "rodir", fs::perms::owner_read | fs::perms::owner_exec);
    dir_.write("noversion.cmos", nvram_with("version = 1\n", ""));
    // An FFS file as a firmware volume holds it: 24-bit size, State valid.
    std::string ffs(64, '\0');
    // Offsets within the FFS file header: the type is at 18, the size in the three bytes from 20,
    // low byte first, and the state at 23. The size is 64, 0, 0, which equals the length of the
    // buffer, so the header agrees with the file around it.
    ffs[18] = 0x06;
    ffs[20] = 64;
    // The cast is explicit because 0xF8 does not fit in a signed char.
    ffs[23] = static_cast<char>(0xF8);
    dir_.write("module.ffs", ffs);
    // What `run --format json` prints: a boot and its board, no accesses.
    dir_.write("run.jsonl",
               "{\"type\": \"boot\", \"boot\": 1, \"name\": \"boot\"}\n"
               "{\"type\": \"summary\", \"boot\": 1}\n"
               "{\"type\": \"result\", \"ok\": true}\n");
    // A well-formed capture with a single access. The cases for `check` that get this file are
    // about their options, so the capture itself gives no cause for complaint.
    dir_.write("capture.csv", "space,dir,width,address,value\nio,write,8,0x72,0xF8\n");
  }
  // 1,048,577 bytes. The constructor above may use it because member function bodies are compiled
  // as if they followed the whole class.
  static constexpr std::size_t kOverOneMiB = 1024 * 1024 + 1;

  // Turns "@/adir" into the temporary directory's path followed by /adir. The directory has a new
  // path in each test, so the static table cannot hold it. An argument without "@" comes back
  // unchanged, which lets the caller pass every argument through here.
  [[nodiscard]] std::string expand(const std::string& arg) const {
    std::string out = arg;
    for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1))
      out.replace(at, 1, dir_.path().string());
    return out;
  }

  // Makes the directory and everything in it `uid`'s, as if that user had
  // made them.
  void hand_to(unsigned uid) const {
    // lchown changes a link itself and not what it points at. A failure is recorded without ending
    // the walk, so one run names each entry that could not be handed over.
    const auto give = [uid](const fs::path& p) {
      if (::lchown(p.c_str(), uid, uid) != 0) ADD_FAILURE() << "cannot chown " << p;
    };
    // The directory itself comes first, as the iterator below visits only what is inside it.
    // Without the handover a mode of 0500 on "rodir" would keep the unprivileged user from even
    // entering it, and the tool would be refused for a different reason than the case is about.
    give(dir_.path());
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) give(entry.path());
  }

  // Names, kinds, modes and the contents of the regular files.
  [[nodiscard]] std::map<std::string, std::string> snapshot() const {
    // Maps each path to a line such as "type mode contents". Comparing two of these maps finds
    // files that were added, removed, rewritten or given another mode. Owners and times are not
    // recorded, nor is the top directory itself.
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      // symlink_status describes the entry itself and does not follow a link.
      const auto st = entry.symlink_status();
      std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                         std::to_string(static_cast<unsigned>(st.permissions()));
      // Only regular files are read. Opening the fifo for reading would block, as no process has
      // it open for writing.
      if (st.type() == fs::file_type::regular) what += " " + slurp(entry.path());
      state[entry.path().string()] = what;
    }
    return state;
  }

 private:
  TempDir dir_;
};

// One command line that must be refused. The exit status of 2, the empty stdout and the untouched
// directory are the same for each row, so CliRejects checks them and a row gives only the texts.
struct BadInput {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;
  // Every one of these must occur somewhere in stderr; their order is not checked. Rows split a
  // message in this way when its middle holds a path or wording that the test leaves open.
  std::vector<std::string> in_stderr;
  // Texts that must be absent: a misleading hint or a less helpful message that another path
  // through the tool could give for the same input.
  std::vector<std::string> not_in_stderr = {};
  bool unprivileged = false;  // meets the files' permissions, which root would not
};

// Rows about a limit sit one step beyond it: 0x10000 where 0xFFFF is the most, slot 4 where 3 is
// the last, 100000001 where 100000000 is allowed. A value far above the limit would not notice a
// bound that is off by one. "@" is expanded in the arguments only, so the expected texts name just
// the tail of a path, such as "/adir: is a directory".
const BadInput kBadInputs[] = {
    {"no_subcommand", {}, {"A subcommand is required"}},
    {"unknown_subcommand", {"bogus"}, {"unknown subcommand 'bogus'", "boot, run, check or lpc"}},
    {"unknown_option", {"boot", "--frob"}, {"--frob"}},
    {"pch_word", {"boot", "--pch", "zz"}, {"--pch", "'zz'", "h, lp, unknown"}},
    {"pch_too_large",
     {"boot", "--pch", "0x10000"},
     {"--pch: 0x10000 is too large for a device ID (at most 0xFFFF)"}},
    {"ec_slow_zero", {"boot", "--ec", "slow:0"}, {"--ec", "0 is too small", "(at least 1)"}},
    {"ec_word", {"boot", "--ec", "sometimes"}, {"--ec", "1 to 1000000"}},
    {"lpc_slot_too_large",
     {"boot", "--lpc-slot", "4=0x1"},
     {"--lpc-slot", "4 is too large for an LPC slot (at most 3)"}},
    {"lpc_slot_no_value", {"boot", "--lpc-slot", "1"}, {"--lpc-slot", "N=VALUE", "0 to 3"}},
    {"lpc_value_too_large",
     {"boot", "--lpc-slot", "0=0x100000000"},
     {"0x100000000 is too large for a 32-bit register (at most 0xFFFFFFFF)"}},
    {"cut_after_negative", {"boot", "--cut-after", "-1"}, {"--cut-after", "'-1' is not a number"}},
    {"cut_after_too_large",
     {"boot", "--cut-after", "100000001"},
     {"--cut-after", "(at most 100000000)"}},
    {"cut_after_beyond_64_bits",
     {"boot", "--cut-after", "99999999999999999999"},
     {"--cut-after", "too large"}},
    {"trace_word", {"boot", "--trace", "some"}, {"--trace"}},
    {"format_word", {"boot", "--format", "xml"}, {"--format"}},
    {"executor_word", {"boot", "--executor", "qemu"}, {"--executor"}},
    {"runs_from_word",
     {"boot", "--runs-from", "rom"},
     {"--runs-from", "'rom'", "flash, ram or moved"}},
    // The host build keeps its stores: it cannot stand for a module run in place.
    {"runs_from_native",
     {"boot", "--executor", "native", "--runs-from", "flash"},
     {"--runs-from: the native executor cannot run the module from flash", "ram only"}},
    {"run_runs_from_native",
     {"run", "--executor", "native", "--runs-from", "moved",
      TARVIK_SCENARIO_DIR "/first-boot-blank.toml"},
     {"--runs-from: the native executor cannot run the module from moved"}},
    {"check_runs_from_native",
     {"check", "--executor", "native", "--runs-from", "flash", TARVIK_SCENARIO_DIR "/README.md"},
     {"--runs-from: the native executor cannot run the module from flash"}},
    {"board_word", {"boot", "--board", "nope"}, {"--board", "'nope'", "default"}},
    {"cmos_with_nvram", {"boot", "--cmos", "valid", "--nvram", "@/x.cmos"}, {"excludes"}},
    {"cmos_typo", {"boot", "--cmos", "VALID"}, {"--cmos", "'VALID'", "blank, valid"}},
    {"cmos_empty", {"boot", "--cmos", ""}, {"--cmos", "an empty file name"}},
    {"cmos_directory", {"boot", "--cmos", "@/adir"}, {"/adir: is a directory"}},
    {"cmos_fifo", {"boot", "--cmos", "@/fifo"}, {"/fifo: not a regular file"}},
    {"cmos_too_large", {"boot", "--cmos", "@/big.cmos"}, {"/big.cmos: larger than 1 MiB"}},
    {"nvram_empty", {"boot", "--nvram", ""}, {"--nvram", "an empty file name"}},
    {"nvram_device", {"boot", "--nvram", "/dev/zero"}, {"/dev/zero: not a regular file"}},
    {"nvram_directory", {"boot", "--nvram", "@/adir"}, {"/adir: is a directory"}},
    {"nvram_fifo", {"boot", "--nvram", "@/fifo"}, {"/fifo: not a regular file"}},
    {"nvram_too_large", {"boot", "--nvram", "@/big.cmos"}, {"larger than 1 MiB"}},
    {"nvram_no_directory",
     {"boot", "--nvram", "@/missing/board.cmos"},
     {"--nvram", "/missing does not exist"}},
    {"nvram_system_directory", {"boot", "--nvram", "/proc/board.cmos"}, {"cannot write in /proc"}},
    {"nvram_read_only", {"boot", "--nvram", "@/ro.cmos"}, {"/ro.cmos: not writable"}, {}, true},
    {"nvram_read_only_dir",
     {"boot", "--nvram", "@/rodir/board.cmos"},
     {"cannot write in", "/rodir"},
     {},
     true},
    {"image_missing",
     {"boot", "--image", "/nonexistent/TarvikPeim.efi"},
     {"/nonexistent/TarvikPeim.efi: does not exist"},
     {"cmake --build"}},
    {"image_directory", {"boot", "--image", "/tmp"}, {"/tmp: is a directory"}},
    {"image_too_large", {"boot", "--image", "@/huge.efi"}, {"larger than 16 MiB"}},
    {"image_not_an_image",
     {"boot", "--image", TARVIK_SCENARIO_DIR "/README.md"},
     {"cannot boot image", "README.md"}},
    {"image_with_native",
     {"boot", "--executor", "native", "--image", "@/x.efi"},
     {"--image does nothing with --executor native"}},
    {"run_image_with_native",
     {"run", "--executor", "native", "--image", "@/x.efi",
      TARVIK_SCENARIO_DIR "/first-boot-blank.toml"},
     {"--image does nothing with the native executor"}},
    {"cmos_missing_file",
     {"boot", "--executor", "native", "--cmos", "/nonexistent.cmos"},
     {"--cmos", "'/nonexistent.cmos' is none of blank, valid"}},
    {"run_no_scenario", {"run"}, {"SCENARIO"}},
    {"run_missing", {"run", "/nonexistent.toml"}, {"/nonexistent.toml: does not exist"}},
    {"run_empty", {"run", ""}, {"an empty file name"}},
    {"run_directory", {"run", "@/adir"}, {"/adir: is a directory"}},
    {"run_device", {"run", "/dev/zero"}, {"/dev/zero: not a regular file"}},
    {"run_fifo", {"run", "@/fifo"}, {"/fifo: not a regular file"}},
    {"emit_board_no_directory",
     {"check", "--emit-board", "@/missing/board.toml", "@/capture.csv"},
     {"--emit-board", "/missing does not exist", "create it"}},
    {"emit_board_directory",
     {"check", "--emit-board", "@/adir", "@/capture.csv"},
     {"--emit-board", "/adir: is a directory"}},
    {"cmos_given_a_scenario",
     {"boot", "--cmos", TARVIK_SCENARIO_DIR "/power-cut-restore.toml"},
     {"is a scenario file", "tarvik-sim run"},
     {"unknown key"}},
    {"cmos_without_version",
     {"boot", "--cmos", "@/noversion.cmos"},
     {"version: missing", "version = 1"},
     {"must be 1"}},
    {"image_given_an_ffs_file",
     {"boot", "--image", "@/module.ffs"},
     {"an FFS file", "TarvikPeim.efi"}},
    {"check_json_without_a_trace", {"check", "@/run.jsonl"}, {"holds no accesses", "--trace full"}},
    {"view_word", {"check", "--view", "lpcx", "@/capture.csv"}, {"view 'lpcx': 'lpcx' is none of"}},
    {"view_range_reversed",
     {"check", "--view", "io:0x73-0x72;mem:none", "@/capture.csv"},
     {"view 'io:0x73-0x72;mem:none': '0x73-0x72' ends before it starts"}},
    {"view_nothing_after_the_colon",
     {"check", "--view", "io:", "@/capture.csv"},
     {"view 'io:': 'io:' has nothing after the colon; write io:none"}},
    {"flag_given_a_value", {"check", "--s3=2", "@/capture.csv"}, {"--s3"}},
    {"flag_given_true", {"boot", "--notify-fails=true"}, {"--notify-fails"}},
    {"view_trailing_comma",
     {"check", "--view", "io:0x72,;mem:none", "@/capture.csv"},
     {"'io:0x72,' has an empty range between commas"}},
};

// Holds no state. The files are made in the test body, so a case that is skipped creates nothing
// on disk.
class CliRejects : public ::testing::TestWithParam<BadInput> {};

// The order matters: create the files, hand them over if needed, take the snapshot, run, compare.
// A snapshot taken after the run would show nothing, and a handover after it would come too late
// for the permissions to count.
TEST_P(CliRejects, Input) {
  const BadInput& c = GetParam();
  const bool as_root = ::geteuid() == 0;
  // Only a root run needs setpriv. Any other user meets the permissions directly and goes on.
  if (c.unprivileged && as_root && !can_run_unprivileged())
    GTEST_SKIP() << "root may write anything, and setpriv cannot drop to an unprivileged user";
  BadInputFiles files;
  if (c.unprivileged && as_root) files.hand_to(kUnprivilegedId);
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(files.expand(a));
  const auto before = files.snapshot();
  const Outcome run = tarvik_sim(args, c.unprivileged);
  // Status 2 stands for input the tool refuses. It differs from 1, which `run` gives when a
  // scenario was carried out and an expectation failed.
  EXPECT_EQ(run.status, 2) << run.err;
  // A reader of stdout must not receive the start of a report or of a JSON stream from a run that
  // was refused.
  EXPECT_EQ(run.out, "");
  for (const auto& text : c.in_stderr) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  for (const auto& text : c.not_in_stderr)
    EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
  // Catches an NVRAM file created or rewritten, or a board file emitted, before the error was
  // found.
  EXPECT_EQ(files.snapshot(), before);
}

// The generator uses the row's name instead of its index, so a failure reads
// Cli/CliRejects.Input/pch_word and keeps that name when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Cli, CliRejects, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the default image is one the build makes, so only it gets the hint.
TEST(CliImage, AMissingDefaultImageSaysHowToBuildIt) {
  // Calls make_executor directly, because the second half needs the path choice itself and not a
  // command line. Failure is a null pointer with the reason in `why`.
  tarvik::inputs::ExecutorChoice choice;
  std::string why;
  choice.image_path = "/nonexistent.efi";
  EXPECT_EQ(tarvik::inputs::make_executor(choice, why), nullptr);
  EXPECT_EQ(why.find("cmake"), std::string::npos) << why;
  // The hint can only be seen while the default image is absent. On a tree where it has been built
  // this half is passed over, and the test covers the first path alone.
  if (!fs::exists(TARVIK_IMAGE_PATH)) {
    choice.image_path = TARVIK_IMAGE_PATH;
    EXPECT_EQ(tarvik::inputs::make_executor(choice, why), nullptr);
    EXPECT_NE(why.find("--target tarvik_image"), std::string::npos) << why;
  }
}

// ---- numbers ----------------------------------------------------------------------

struct NumberCase {
  const char* name;
  const char* text;
  // nullopt means that the text must be refused. Optionals compare equal only if both are empty or
  // both hold the same number, so a refused text can never pass for a parsed 0.
  std::optional<std::uint64_t> value;
  // Left empty for the numbers that parse. find("") succeeds at position 0 in any string, so those
  // rows ask nothing of the error text.
  const char* message = "";
};

// The rule behind the rows: hexadecimal after 0x or 0X, decimal otherwise, and never octal, so
// "010" is 10 and not 8. "largest" and "too_large" lie on the two sides of the device ID limit.
// The last row is 2^64, the first value that 64 bits cannot hold, and it must be reported as too
// large and not wrap round to 0.
const NumberCase kNumbers[] = {
    {"decimal", "250", 250},
    {"leading_zero_is_decimal", "010", 10},
    {"leading_zeros_not_octal", "0777", 777},
    {"eight_after_zero", "08", 8},
    {"hex", "0x1F", 31},
    {"hex_capital_x", "0X1f", 31},
    {"largest", "0xFFFF", 0xFFFF},
    {"too_large", "0x10000", std::nullopt, "0x10000 is too large for a device ID (at most 0xFFFF)"},
    {"bare_prefix", "0x", std::nullopt, "'0x' is not a number"},
    {"empty", "", std::nullopt, "'' is not a number"},
    {"sign", "+1", std::nullopt, "not a number"},
    {"space", " 1", std::nullopt, "not a number"},
    {"trailing", "12z", std::nullopt, "not a number"},
    {"underscore", "1_000", std::nullopt, "not a number"},
    {"past_64_bits", "0x10000000000000000", std::nullopt, "too large"},
};

// The instantiated tests form the suite Cli/CliNumbers. The plain TEST below belongs to the suite
// CliNumbers, so the two can share the name without sharing a fixture.
class CliNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CliNumbers, Parse) {
  const NumberCase& c = GetParam();
  // The device ID rule supplies both the upper bound of 0xFFFF and the noun in the message, "a
  // device ID".
  const auto parsed = tarvik::inputs::parse_number(c.text, tarvik::inputs::kDeviceIdRule);
  EXPECT_EQ(parsed.value, c.value);
  EXPECT_NE(parsed.error.what.find(c.message), std::string::npos) << parsed.error.what;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliNumbers, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

json boot_json(std::vector<std::string> args) {
  // The common options go in front. When an option is repeated the last one counts, so a caller
  // can still override one of these.
  args.insert(args.begin(),
              {"boot", "--executor", "native", "--format", "json", "--trace", "none"});
  const Outcome run = tarvik_sim(args);
  // Only a refusal is an error here. A boot whose power is cut may end with another status and
  // still prints its JSON.
  EXPECT_NE(run.status, 2) << run.err;
  const auto objects = json_lines(run.out);
  // With tracing off there are exactly two lines, and the result is an array: [0] is the boot's
  // header and [1] its summary. Any other number of lines gives a null value instead of an index
  // past the end.
  return objects.size() == 2 ? json{objects[0], objects[1]} : json();
}

// The same spelling means the same number in every option and file.
TEST(CliNumbers, MeanTheSameInEveryOptionAndFile) {
  // Read as octal, 010 would be 8 and 0777 would be 511, so these two values tell the readings
  // apart. The same idea serves the slot below, where 010 must show up as 0x0000000A.
  EXPECT_EQ(boot_json({"--cut-after", "010"})[0]["cut_after"], 10);
  EXPECT_EQ(boot_json({"--cut-after", "0777"})[0]["cut_after"], 777);
  EXPECT_EQ(boot_json({"--cut-after", "0x10"})[0]["cut_after"], 16);
  EXPECT_EQ(boot_json({"--lpc-slot", "2=010"})[1]["lpc"]["io_windows"][2]["before"], "0x0000000A");
  EXPECT_EQ(boot_json({"--pch", "0XA143"})[1]["board"]["pch_device_id"], "0xA143");
  // 41283 is 0xA143 in decimal: 10 * 4096 + 1 * 256 + 4 * 16 + 3. Both spellings must reach the
  // board as the same ID.
  EXPECT_EQ(boot_json({"--pch", "41283"})[1]["board"]["pch_device_id"], "0xA143");
  // Compares two boots with each other, so the number of status reads that a slow EC causes is not
  // fixed here.
  EXPECT_EQ(boot_json({"--ec", "slow:010"})[1]["ec"]["status_reads"],
            boot_json({"--ec", "slow:10"})[1]["ec"]["status_reads"]);

  // TOML's octal and binary forms would be a second meaning of a leading 0.
  TempDir dir;
  // 0o17 is valid TOML for 15, so the parser alone would accept it. The refusal has to come from
  // the tool's own check of how the number was written.
  const fs::path octal = dir.write("octal.toml", "[[boot]]\ncut_after = 0o17\n");
  Outcome run = tarvik_sim({"run", "--executor", "native", octal.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("boot[1].cut_after: write numbers in decimal"), std::string::npos)
      << run.err;
  // The same for a binary literal in the NVRAM file: 0b1 is a legal TOML integer and would fit in
  // a byte.
  const fs::path nvram = dir.write("b.cmos", nvram_with("0xF8 = [0xA5,", "0xF8 = [0b1,"));
  run = tarvik_sim({"boot", "--executor", "native", "--nvram", nvram.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cells.0xF8[0]: write numbers in decimal"), std::string::npos) << run.err;
  // A key with a leading zero is decimal too: 0248 is cell 0xF8.
  const auto ok = dir.write("ok.toml", "[[boot]]\n[boot.expect]\ncmos = { 0248 = 0xA5 }\n");
  // Status 0 means that the expectation was found to hold, so the key was taken as cell 248, which
  // is 0xF8. The board starts blank and the boot writes the signature 0xA5 to that cell.
  EXPECT_EQ(tarvik_sim({"run", "--executor", "native", ok.string()}).status, 0);
}

// ---- scenario files --------------------------------------------------------------

struct ScenarioCase {
  const char* name;
  const char* text;
  // Counted from 1, as in the printed "file:line:". It is the line of the offending entry, which
  // need not be the first line of its table.
  unsigned line;
  const char* field;                // and part of the message
  const char* not_in_message = "";  // e.g. an example outside the field's range
};

// Keys are covered as well as values. TOML sees 0 and 0x0, or 0xF8 and 248, as different keys, so
// its parser does not object when both occur; the tool must notice that they name the same slot or
// cell. Boots are counted from 1 in the messages, so a fault in the second [[boot]] is reported
// under boot[2].
const ScenarioCase kBadScenarios[] = {
    {"not_toml", "description = \n", 1, ""},
    {"unknown_key", "description = \"x\"\nfrob = 1\n[[boot]]\n", 2, "frob: unknown key"},
    {"no_boot", "description = \"no boots\"\n", 1, "boot: a scenario needs at least one"},
    {"bool_as_string", "[[boot]]\ns3 = \"yes\"\n", 2, "boot[1].s3: must be true or false"},
    {"negative", "[[boot]]\n[[boot]]\ncut_after = -5\n", 3,
     "boot[2].cut_after: must be an integer from 0 to 100000000"},
    {"cut_after_too_large", "[[boot]]\ncut_after = 100000001\n", 2,
     "boot[1].cut_after: 100000001 is too large for a power cut (at most 100000000)"},
    {"pch_word", "[board]\npch = \"zz\"\n[[boot]]\n", 2, "board.pch: PCH 'zz'"},
    {"pch_too_large", "[board]\npch = 0x10000\n[[boot]]\n", 2,
     "board.pch: 0x10000 is too large for a device ID (at most 0xFFFF)"},
    {"ec_word", "[board]\nec = \"slow:x\"\n[[boot]]\n", 2, "board.ec"},
    {"profile", "[board]\nprofile = \"nope\"\n[[boot]]\n", 2, "board.profile: board 'nope'"},
    {"slot_too_large", "[board]\nlpc_slots = { 5 = 1 }\n[[boot]]\n", 2,
     "board.lpc_slots.5: key 5 is too large for an LPC slot (at most 3)", "0xF8"},
    {"slot_twice", "[board]\nlpc_slots = { 0 = 1, 0x0 = 2 }\n[[boot]]\n", 2,
     "board.lpc_slots.0x0: slot given twice, as 0 and as 0x0"},
    {"cmos_missing", "[board]\ncmos = \"missing.cmos\"\n[[boot]]\n", 2, "board.cmos"},
    {"cell_below_bank", "[[boot]]\n[boot.expect]\ncmos = { 0x10 = 1 }\n", 3,
     "boot[1].expect.cmos.0x10: key 0x10 is too small for a CMOS cell"},
    {"byte_too_large", "[[boot]]\n[boot.expect]\ncmos = { 0xF8 = 256 }\n", 3,
     "boot[1].expect.cmos.0xF8: 256 is too large for a byte (at most 0xFF)"},
    {"cell_twice", "[[boot]]\n[boot.expect]\ncmos = { 0xF8 = 0x00, 248 = 0xA5 }\n", 3,
     "boot[1].expect.cmos.248: the same key is given twice, as 0xF8 and as 248"},
    {"ec_ram_word", "[[boot]]\n[boot.expect]\nec_ram = { low = 1 }\n", 3,
     "boot[1].expect.ec_ram.low"},
    {"pcr_outside", "[[boot]]\n[boot.expect]\npcr = { 0xFE000000 = 1 }\n", 3,
     "too large for a private configuration address (at most 0xFDFFFFFF)"},
    {"window_name", "[[boot]]\n[boot.expect]\nwindows = { io9 = 1 }\n", 3,
     "boot[1].expect.windows.io9: unknown key"},
    {"misspelt", "[[boot]]\n[boot.expect]\nno_breach = true\n", 3,
     "boot[1].expect.no_breach: unknown key"},
    {"runs_from_word", "[board]\nruns_from = \"rom\"\n[[boot]]\n", 2,
     "board.runs_from: where the module runs, 'rom', is none of flash, ram or moved"},
    {"runs_from_native", "executor = \"native\"\n[board]\nruns_from = \"moved\"\n[[boot]]\n", 3,
     "board.runs_from: the native executor runs the module from ram only, not moved"},
    {"leading_zero", "[[boot]]\ncut_after = 010\n", 2,
     "decimal without leading zeros (10, not 010), or hex after 0x", "prohibited"},
};

class CliScenarioErrors : public ::testing::TestWithParam<ScenarioCase> {};

// Each text is run as a file of its own, so the message has to carry path, line and field
// together. The native executor is chosen on the command line, which means the image need not
// exist for these cases.
TEST_P(CliScenarioErrors, Named) {
  const ScenarioCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.write("bad.toml", c.text);
  const Outcome run = tarvik_sim({"run", "--executor", "native", file.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string where = file.string() + ":" + std::to_string(c.line) + ":";
  EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(c.field), std::string::npos) << run.err;
  // The empty default has to be skipped: find("") always succeeds, so the check for absence would
  // fail in each row that does not use the field.
  if (*c.not_in_message != '\0') {
    EXPECT_EQ(run.err.find(c.not_in_message), std::string::npos) << run.err;
  }
  EXPECT_EQ(slurp(file), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliScenarioErrors, ::testing::ValuesIn(kBadScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the module runs, from the scenario's board, on each executor that can
// model it: in place every lookup of the ACPI base goes to the bus again,
// moved at memory the callback's first one does, from RAM only the first of
// the boot. The host build keeps its stores, so it runs the module from RAM
// alone, with the image's trace.
TEST(CliScenarioFiles, RunsFromOnBothExecutors) {
  struct Case {
    const char* runs_from;
    const char* executor;
    int status;
    // How often the full trace must show the value 0x8000FA40 at 0x0CF8. It is 0 in the rows that
    // are refused, where no trace exists to count.
    std::size_t acpi_base_lookups;
  };
  // The boot is the same in all six rows; only the place the module runs from and the executor
  // change. The differing counts 5, 2 and 1 show that the setting reaches the image and is not
  // merely echoed in the header.
  const Case cases[] = {
      {"flash", "image", 0, 5}, {"moved", "image", 0, 2},  {"ram", "image", 0, 1},
      {"ram", "native", 0, 1},  {"flash", "native", 2, 0}, {"moved", "native", 2, 0},
  };
  TempDir dir;
  // Keeps the accesses of the two runs from RAM, one per executor, for the comparison after the
  // loop.
  std::map<std::string, std::vector<json>> ram_traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runs_from) + " on " + c.executor);
    const fs::path file =
        dir.write("where.toml", std::string("[board]\ncmos = \"valid\"\nruns_from = \"") +
                                    c.runs_from + "\"\n[[boot]]\ns3 = true\nrequest = true\n");
    // `run` prints no trace unless asked, so --trace full is needed to have accesses to count and
    // compare.
    const Outcome run = tarvik_sim(
        {"run", "--executor", c.executor, "--trace", "full", "--format", "json", file.string()});
    ASSERT_EQ(run.status, c.status) << run.err;
    // The refused rows end here. Their stdout holds no objects, and the checks below would index
    // into nothing.
    if (c.status != 0) {
      EXPECT_NE(run.err.find("board.runs_from: the native executor cannot run the module from " +
                             std::string(c.runs_from)),
                std::string::npos)
          << run.err;
      continue;
    }
    const auto objects = json_lines(run.out);
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects.front()["runs_from"], c.runs_from);
    std::vector<json> accesses;
    std::size_t lookups = 0;
    for (const json& o : objects) {
      if (o["type"] != "access") continue;
      accesses.push_back(o);
      // The comparison is a bool, so each matching access adds 1 and the others add 0.
      lookups += o["address"] == "0x0CF8" && o["value"] == "0x8000FA40";
    }
    EXPECT_EQ(lookups, c.acpi_base_lookups);
    if (std::string(c.runs_from) == "ram") ram_traces[c.executor] = accesses;
  }
  // Whole objects are compared, including sequence number, value and meaning. The host build and
  // the image must therefore do the same accesses in the same order, which is what lets other
  // tests use the quicker setup without an image.
  EXPECT_EQ(ram_traces["image"], ram_traces["native"]);
}

// One cell is wrong and one is right, so the report has to judge both and not stop at the first.
// Changing only the wrong value then turns status 1 into 0, which ties the status to the
// expectation and not to the boot.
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
  // No access objects are among the four, because tracing is off by default for `run`.
  ASSERT_EQ(objects.size(), 4u);  // boot, summary, expect, result
  EXPECT_EQ(objects[2]["type"], "expect");
  // Index 1, although the file names 0xF8 first: 0xE9 is the lower cell and its check takes index
  // 0.
  EXPECT_EQ(
      objects[2]["checks"][1],  // in cell order
      json({{"what", "cmos[0xF8]"}, {"expected", "0x00"}, {"actual", "0xA5"}, {"ok", false}}));
  EXPECT_EQ(objects[3]["type"], "result");
  EXPECT_EQ(objects[3]["failed"], 1);
  EXPECT_EQ(objects[3]["ok"], false);
}

// The default executor is the shipped image; it boots the same board clean.
TEST(CliDefaults, BootRunsTheShippedImage) {
  // No --executor here, in contrast to most boots in these tests, so the default itself is under
  // test and the image must have been built.
  const Outcome run = tarvik_sim(
      {"boot", "--s3", "--request", "--cmos", "valid", "--format", "json", "--trace", "none"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["executor"], "image");
  EXPECT_TRUE(objects[1]["faults"].empty());
  EXPECT_EQ(objects[1]["gpio_smi"].size(), 2u);
  // The same EC RAM cell that the annotation tests address by hand with the bytes 0x07 and 0xF5.
  EXPECT_EQ(objects[1]["ec"]["ram_changed"][0]["address"], "0x07F5");
}

// ---- JSON -----------------------------------------------------------------------

const std::set<std::string> kAccessKeys = {"type",  "seq",     "space",  "dir",
                                           "width", "address", "value",  "device",
                                           "reg",   "dropped", "meaning"};
// Compared for equality, so adding or renaming a key in the output fails the test until this set
// is changed with it. Programs that read the JSON depend on these names.
const std::set<std::string> kSummaryKeys = {
    "type",       "boot",     "board",    "accesses",         "events",   "dropped_writes",
    "lpc",        "cmos",     "ec",       "board_controller", "gpio_smi", "smi_en",
    "interrupts", "statuses", "breaches", "board_events",     "faults",   "decoded"};

TEST(CliJson, OneObjectPerAccessThenTheSummary) {
  // A slow EC makes the module poll, which gives the trace runs of status reads that the text
  // output would fold and JSON must not.
  const std::vector<std::string> args = {"boot",      "--executor", "native", "--s3",
                                         "--request", "--cmos",     "valid",  "--ec",
                                         "slow:3",    "--format",   "json"};
  const Outcome run = tarvik_sim(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto objects = json_lines(run.out);
  // At least the header, one access and the summary, so that front() and back() are different
  // objects and the loop below has work to do.
  ASSERT_GE(objects.size(), 3u);
  EXPECT_EQ(keys_of(objects.front()),
            (std::set<std::string>{"type", "boot", "name", "executor", "board", "runs_from", "s3",
                                   "request", "cut_after", "cmos_before"}));
  EXPECT_EQ(objects.front()["type"], "boot");
  const json& summary = objects.back();
  ASSERT_EQ(summary["type"], "summary");
  EXPECT_EQ(keys_of(summary), kSummaryKeys);

  // Every access, in order, unfolded.
  std::uint64_t seq = 0;
  // Runs from the second object to the last but one, leaving out the header and the summary.
  // Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < objects.size(); ++i) {
    const json& a = objects[i];
    ASSERT_EQ(keys_of(a), kAccessKeys) << a.dump();
    // The numbers must be 1, 2, 3 and so on without a gap. A folded or omitted access would leave
    // a hole here.
    EXPECT_EQ(a["seq"], ++seq);
    EXPECT_TRUE(a["meaning"].is_string() && !a["meaning"].get<std::string>().empty());
    if (a["space"] == "io" || a["space"] == "mem") {
      const std::string address = a["address"];
      // The width of the address follows its space: "0x0072" has 6 characters and "0xE00F8084" has
      // 10. Entries in other spaces are events and not bus cycles, so their address is null.
      EXPECT_EQ(address.size(), a["space"] == "io" ? 6u : 10u) << address;
    } else {
      EXPECT_TRUE(a["address"].is_null());
    }
  }
  // After the loop seq is the number of the last entry, so the summary's two counts must together
  // cover the whole trace.
  EXPECT_EQ(summary["accesses"].get<std::uint64_t>() + summary["events"].get<std::uint64_t>(), seq);
  EXPECT_EQ(summary["lpc"]["io_windows"].size(), 4u);
  // 32 cells of two hexadecimal digits with one separator between neighbours: 32 * 3 - 1 = 95
  // characters.
  EXPECT_EQ(summary["cmos"]["bytes"].get<std::string>().size(), 32u * 3 - 1);
  EXPECT_TRUE(summary["cmos"]["signature_valid"].get<bool>());
  EXPECT_EQ(summary["statuses"]["entry"], "EFI_SUCCESS");
  EXPECT_TRUE(summary["breaches"].is_array());

  // Stable: the same boot gives the same bytes, so two runs can be diffed.
  EXPECT_EQ(tarvik_sim(args).out, run.out);

  // No trace: the boot's header and its summary only.
  std::vector<std::string> quiet = args;
  // Appended after the original options, and the rest of the command line stays the same. The
  // summary must then be identical: how much trace is printed may not change what is reported
  // about the board.
  quiet.insert(quiet.end(), {"--trace", "none"});
  const auto brief = json_lines(tarvik_sim(quiet).out);
  ASSERT_EQ(brief.size(), 2u);
  EXPECT_EQ(brief[1], summary);
}

// The options make the report long: a slow EC, an extra LPC window and a power cut each add
// something to it. A line that is too wide is printed with the failure.
TEST(CliText, FitsEightyColumnsAndHasNoColourOffATerminal) {
  const Outcome run = tarvik_sim({"boot", "--executor", "native", "--s3", "--request", "--ec",
                                  "slow:6", "--lpc-slot", "1=0x00FC0801", "--cut-after", "400"});
  // A boot that loses power may not end with 0, so only a refusal of the command line is excluded.
  ASSERT_NE(run.status, 2) << run.err;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
  // '\033' is ESC, which starts a terminal's colour sequences. Stdout is captured here and is not
  // a terminal.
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

// The file does not exist before the first boot, so that boot starts blank and must restore the
// defaults. The second must find them valid and write nothing, or each start of the board would
// rewrite its battery-backed memory.
TEST(CliNvram, SecondBootLeavesTheDefaultsAlone) {
  TempDir dir;
  const fs::path nvram = dir.path() / "board.cmos";
  const std::vector<std::string> args = {"boot",         "--executor", "native", "--nvram",
                                         nvram.string(), "--format",   "json"};
  const Outcome first = tarvik_sim(args);
  ASSERT_EQ(first.status, 0) << first.err;
  // The bank has 32 cells, so more than 32 data writes means that the restore does more than store
  // each cell once.
  EXPECT_GT(cmos_data_writes(json_lines(first.out)), 32u);
  const auto saved = tarvik::inputs::read_cmos_file(nvram.string());
  ASSERT_TRUE(saved.contents) << saved.error.format();
  EXPECT_EQ(*saved.contents, tarvik::sim::CmosContents::valid_defaults());
  const std::string after_first = slurp(nvram);

  const Outcome second = tarvik_sim(args);
  ASSERT_EQ(second.status, 0) << second.err;
  const auto objects = json_lines(second.out);
  EXPECT_EQ(cmos_data_writes(objects), 0u);
  EXPECT_TRUE(objects.back()["cmos"]["changed"].empty());
  // The bytes of the file are compared and not just the cells, so layout and comments must be
  // reproduced exactly.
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
  auto cut = tarvik::inputs::read_cmos_file(nvram);
  ASSERT_TRUE(cut.contents);
  // The signature cell must not hold 0xA5. If it did, the next boot would take a half-written bank
  // for a valid one and leave it as it is.
  EXPECT_NE(cut.contents->bytes[0xF8], 0xA5);
  // The same command without the cut. Status 0 and the default contents together show that the
  // file left by the cut was still readable and that the module saw it as needing repair.
  ASSERT_EQ(tarvik_sim({"boot", "--executor", "native", "--nvram", nvram}).status, 0);
  EXPECT_EQ(*tarvik::inputs::read_cmos_file(nvram).contents,
            tarvik::sim::CmosContents::valid_defaults());
}

struct BadNvram {
  const char* text;
  unsigned line;
  const char* in_message;
};

// Each text is a good file with one defect, so the message can be matched to that defect. --nvram
// names a file that is both read and written, which is why each case also checks that the rejected
// text is still there, byte for byte.
TEST(CliNvram, AMalformedFileIsAnErrorAndStaysAsItWas) {
  // Drops the second value of the row, leaving 7 bytes where 8 are required.
  const std::string seven = nvram_with("0xF8 = [0xA5, 0x00,", "0xF8 = [0xA5,");
  // 0x1A5 is 421 and does not fit in a byte. It must be refused and not cut down to 0xA5, which
  // would pass for the signature.
  const std::string wide = nvram_with("0xF8 = [0xA5,", "0xF8 = [0x1A5,");
  const std::string missing =
      nvram_with("0xF0 = [0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]\n", "");
  const std::string tag = nvram_with("tarvik-sim cmos", "something else");
  // 0xf8 and 0xF8 are different keys to TOML, so its own check for duplicates does not fire. The
  // tool must see that both name the same row.
  const std::string twice = nvram_with("0xF8 = [", "0xf8 = [0, 0, 0, 0, 0, 0, 0, 0]\n0xF8 = [");
  // A file that breaks off after 300 characters. What the parser objects to depends on where that
  // falls in the layout, so the case asks for no particular message beyond the file's path.
  const std::string cut = tarvik::inputs::cmos_file_text({}).substr(0, 300);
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
    // The path and its colon come first in the message, so the user sees which file is meant.
    EXPECT_NE(run.err.find(file.string() + ":"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(slurp(file), text);
  }
}

// ---- annotation ------------------------------------------------------------------

TEST(CliAnnotation, SaysWhatEachAccessMeans) {
  // The board is driven by hand and then annotated as a whole. Many meanings depend on what came
  // before: port 0x73 can be named as a cell only because port 0x72 selected 0xF8, and an EC data
  // byte only through its command.
  tarvik::sim::Board board(tarvik::sim::BoardConfig::h_pch(), {});
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x73, 8, 0xA5);
  // Opens ports 0x240 to 0x25F to the LPC bus. It has to come before the EC accesses at 0x25C and
  // 0x25D, which would otherwise reach no device.
  board.mem_write(0xE00F8084, 32, 0x001C0241);
  board.io_write(0x25D, 8, 0x81);
  // One EC RAM write in four bytes: the command, then the high and low halves of the address, then
  // the value. 0x07 and 0xF5 combine to 0x07F5, and that address can be shown only with the last
  // byte, when all of it is known.
  board.io_write(0x25C, 8, 0x07);
  board.io_write(0x25C, 8, 0xF5);
  board.io_write(0x25C, 8, 0x00);
  // The read matters for the next line. It returned 0, so the write of 0x00400000 adds exactly bit
  // 22, and the annotation can say "|= bit 22" instead of printing the whole value.
  board.mem_read(0xFDAE01A0, 32);
  board.mem_write(0xFDAE01A0, 32, 0x00400000);
  board.io_read(0x300, 8);
  const auto meanings = tarvik::meaning::annotate_accesses(board);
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

// Where nothing takes the module's ports and addresses (QEMU's q35), each
// access still says what it is for, and adds that nothing decodes it; an
// EC missing behind an open LPC window says the LPC bus had no answer.
TEST(CliAnnotation, TheModulesMeaningStaysWhereNothingDecodes) {
  // The same kinds of access as above, now on a board where nothing takes them. Writes are lost,
  // port reads give 0xFF and the memory read gives 0, yet the meaning must still follow the
  // module's own sequence.
  tarvik::sim::Board board(*tarvik::sim::board_profile("qemu-q35"), {});
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x73, 8, 0xA5);
  board.io_read(0x73, 8);
  board.mem_write(0xE00F8084, 32, 0x001C0241);
  board.io_read(0x25D, 8);
  board.io_write(0x25D, 8, 0x81);
  board.io_write(0x25C, 8, 0x07);
  // An index and data pair at 0x25E and 0x25F: index 0x07 selects the logical device register,
  // 0x0F goes into it, and index 0x30 names the register to read. The final read can be shown as
  // "LDN 0x0F reg 0x30" only if the annotation remembers both selections.
  board.io_write(0x25E, 8, 0x07);
  board.io_write(0x25F, 8, 0x0F);
  board.io_write(0x25E, 8, 0x30);
  board.io_read(0x25F, 8);
  board.mem_read(0xFDAE01A0, 32);
  board.io_read(0x300, 8);
  // The note is joined with "; " when the line already has a remark and stands after two spaces
  // when it has none. The last access, to port 0x300, is not one of the module's, so it keeps the
  // general wording without "on this board".
  const std::string port = "nothing decodes this port on this board";
  const std::string memory = "nothing decodes this address on this board";
  const std::vector<std::string> expected = {
      "CMOS index <- 0xF8  " + port,
      "CMOS[0xF8] <- 0xA5  signature; " + port,
      "CMOS[0xF8] -> 0xFF  signature missing; " + port,
      "LPC generic I/O window 0 <- 0x001C0241  ports 0x240-0x25F, enabled; " + memory,
      "EC status -> 0xFF  input buffer full; " + port,
      "EC command 0x81  EC RAM write; " + port,
      "EC data 0x07  RAM address high; " + port,
      "board controller index <- 0x07  " + port,
      "logical device select <- 0x0F  " + port,
      "board controller index <- 0x30  " + port,
      "LDN 0x0F reg 0x30 -> 0xFF  " + port,
      "GPIO community 0xAE SMI enable -> 0x00000000  " + memory,
      "port 0x0300 -> 0xFF  nothing decodes this address",
  };
  EXPECT_EQ(tarvik::meaning::annotate_accesses(board), expected);

  // A normal board with only the EC removed. The window is opened first, so the read does get as
  // far as the LPC bus, and the message must place the silence there and not at the bridge.
  tarvik::sim::BoardConfig no_ec = tarvik::sim::BoardConfig::h_pch();
  no_ec.ec.present = false;
  tarvik::sim::Board lpc(no_ec, {});
  lpc.mem_write(0xE00F8084, 32, 0x001C0241);
  lpc.io_read(0x25D, 8);
  EXPECT_EQ(tarvik::meaning::annotate_accesses(lpc).back(),
            "EC status -> 0xFF  input buffer full; on the LPC bus, no device answers");
}

// cut_after = 1 lets one write through and drops the three that follow. The dropped data byte is
// shown as "CMOS data" without a cell, as it was stored in none.
TEST(CliAnnotation, WritesLostToAPowerCutSayWhereTheyWent) {
  tarvik::sim::BoardConfig config;
  config.cut_after = 1;
  tarvik::sim::Board board(config, {});
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x72, 8, 0xF8);
  board.io_write(0x73, 8, 0xA5);
  board.io_write(0x72, 8, 0x00);
  const auto meanings = tarvik::meaning::annotate_accesses(board);
  EXPECT_EQ(meanings[2], "CMOS data <- 0xA5  (dropped: power cut)");
  // Summary detail leaves out the index writes. Of the four accesses the data write remains, the
  // third one, and it is kept although it was dropped.
  const auto lines = tarvik::meaning::trace_lines(board, tarvik::meaning::TraceDetail::Summary);
  ASSERT_EQ(lines.size(), 1u);  // the index writes are bookkeeping, dropped or not
  EXPECT_EQ(lines[0].access->seq, 3u);
}

// Sequence numbers here are 1 for the command, 2 to 21 for ten pairs of delay and status read, 22
// for the data byte, 23 and 24 for a single pair, and 25 for the last command. Folding turns the
// ten pairs into one line, which leaves six lines in all.
TEST(CliAnnotation, LongRunsOfStatusPollsFoldIntoOneLine) {
  tarvik::sim::BoardConfig config;
  // The EC shows a full input buffer for 9 status reads after taking a byte, so the tenth read in
  // the loop is the first to find it ready.
  config.ec.busy_polls = 9;
  // Opens the window through the configuration, so the trace starts with the EC and no register
  // write takes a sequence number.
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
  // Only one read after the data byte, so the buffer is still full. One read is too few to fold,
  // so the delay and the read keep their own lines.
  board.io_read(0x25D, 8);

  // And a byte that does not wait: the board's breach goes with its line.
  board.io_write(0x25D, 8, 0x81);

  const auto lines = tarvik::meaning::trace_lines(board, tarvik::meaning::TraceDetail::Full);
  ASSERT_EQ(lines.size(), 6u);
  ASSERT_EQ(lines[5].breaches.size(), 2u);  // and interrupts are on for an EC RAM write
  EXPECT_EQ(lines[5].breaches[0]->kind, "ec-ibf-overrun");
  EXPECT_EQ(lines[5].breaches[1]->kind, "ec-ram-write-unguarded");
  // The breaches belong to the access that caused them. If they were attached to an earlier line,
  // such as the folded wait, the report would point to the wrong place.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].breaches.empty()) << i;
  std::ostringstream text;
  tarvik::report::print_trace_text(text, lines, {});
  EXPECT_NE(text.str().find("EC command 0x81  EC RAM write\n        !! breach ec-ibf-overrun"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(lines[1].polls, 10u);
  // A folded line carries two positions: `access` is the first status read, number 3, and
  // first_seq is the delay write in front of it, number 2. The printed line and its count rely on
  // the second one.
  EXPECT_EQ(lines[1].access->seq, 3u);  // shown as the first status read
  EXPECT_EQ(lines[1].access->address, 0x25Du);
  EXPECT_EQ(lines[1].first_seq, 2u);  // from the delay write before it
  EXPECT_EQ(lines[1].last_seq, 21u);
  EXPECT_EQ(lines[1].meaning, "EC status read 10x, 10 delays  full 9x, then ready");
  EXPECT_EQ(lines[2].meaning, "EC data 0x16  resume notice data");
  EXPECT_EQ(lines[4].meaning, "EC status -> 0x02  input buffer full");

  // With the LPC window closed nobody answers, and the port reads all ones.
  tarvik::sim::Board closed(tarvik::sim::BoardConfig{}, {});
  // Five polls are enough to fold. All ones include the bit for a full input buffer, so the wait
  // looks like a busy EC that never finishes, and the text has to add that there is no EC.
  for (int i = 0; i < 5; ++i) {
    closed.io_write(0xED, 8, 0);
    closed.io_read(0x25D, 8);
  }
  const auto unanswered =
      tarvik::meaning::trace_lines(closed, tarvik::meaning::TraceDetail::Summary);
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].meaning, "EC status read 5x, 5 delays  always full, no EC");
}

// An EC that stays busy for the module's whole wait after the resume
// notice's command byte: the module gives up on the notice, and its next
// command, the EC RAM write, makes the EC drop the notice. That is no
// breach; text, JSON and page say what was dropped, at the new command.
TEST(CliEvents, AnAbandonedEcCommandIsShownWhereItHappened) {
  // The wait that runs out is the one for the resume notice, which is why --s3 is given. Valid
  // CMOS contents keep a restore of the defaults out of the trace.
  const std::vector<std::string> args = {"boot", "--executor", "native", "--s3",
                                         "--ec", "slow:50000", "--cmos", "valid"};
  const Outcome text = tarvik_sim(args);
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string detail = "EC command 0xB2 abandoned after 0 of 1 data bytes";
  EXPECT_NE(text.out.find("EC command 0x81  EC RAM write\n        -- " + detail + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Board events  1\n"), std::string::npos);
  EXPECT_NE(text.out.find("Breaches  none"), std::string::npos);

  // The event's seq is that of the trace line of the new command byte.
  const std::size_t command_line = text.out.rfind('\n', text.out.find("EC command 0x81")) + 1;
  // The first 8 characters hold the right-aligned sequence number. stoull skips the leading
  // blanks.
  const std::uint64_t command_seq = std::stoull(text.out.substr(command_line, 8));

  std::vector<std::string> json_args = args;
  // Tracing is off for the JSON run, yet the event must name the same number: accesses are counted
  // whether or not they are printed.
  json_args.insert(json_args.end(), {"--format", "json", "--trace", "none"});
  const auto objects = json_lines(tarvik_sim(json_args).out);
  ASSERT_EQ(objects.size(), 2u);
  const json& summary = objects.back();
  ASSERT_EQ(summary["board_events"].size(), 1u) << summary["board_events"].dump();
  const json& event = summary["board_events"][0];
  EXPECT_EQ(event["kind"], "ec-command-abandoned");
  EXPECT_EQ(event["detail"], detail);
  EXPECT_EQ(event["seq"], command_seq);
  EXPECT_TRUE(summary["breaches"].empty());
  // The list is in order of issue, so [0] is the resume notice that was dropped and [1] the EC RAM
  // write that replaced it.
  EXPECT_TRUE(summary["ec"]["commands"][0]["abandoned"].get<bool>());
  EXPECT_FALSE(summary["ec"]["commands"][1]["abandoned"].get<bool>());
}

// The EC's list names a half-sent command by what became of it: dropped by
// the EC for a new command byte (abandoned), or left waiting for a data byte
// that never came (unfinished).
TEST(CliText, EcCommandsSayWhetherDroppedOrUnfinished) {
  // `board` holds the options that tell the two boots apart and `lines` the exact text of the
  // report, including its line breaks and indentation.
  const struct {
    std::vector<std::string> board;
    std::string lines;
  } cases[] = {
      {{"--ec", "stuck", "--cmos", "valid"},
       "  commands  0xB2  S3 resume notice, unfinished: no data byte\n  RAM changed"},
      // The module gives up on both: the EC drops the notice for the RAM
      // write's command byte, and nothing follows that one.
      {{"--ec", "slow:50000", "--cmos", "valid"},
       "  commands  0xB2  S3 resume notice, abandoned before its data byte\n"
       "            0x81  EC RAM write, unfinished: 0 of 3 data bytes\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"boot", "--executor", "native", "--s3", "--trace", "none"};
    args.insert(args.end(), c.board.begin(), c.board.end());
    const Outcome text = tarvik_sim(args);
    EXPECT_NE(text.out.find(c.lines), std::string::npos) << c.board[1] << "\n" << text.out;
  }
}

// Every access of a full trace is on exactly one printed line: a folded wait
// starts at the delay write before its first status read and counts it.
TEST(CliText, FoldedWaitsLoseNoAccess) {
  // From an EC that never gets ready to one that needs only a few reads, so that folds of quite
  // different length go through the same count.
  const std::vector<std::vector<std::string>> boards = {
      {"--ec", "stuck"}, {"--ec", "stuck", "--s3"}, {"--ec", "slow:3"}, {"--ec", "slow:60"}};
  for (const auto& board : boards) {
    std::vector<std::string> args = {"boot", "--executor", "native", "--trace", "full"};
    args.insert(args.end(), board.begin(), board.end());
    const Outcome run = tarvik_sim(args);
    ASSERT_EQ(run.status, 0) << board[1] << run.err;
    std::istringstream text(run.out);
    std::string line;
    // `next` is the sequence number that the following trace line must show, `total` what the
    // header promises, and `folded` the number of folded waits seen.
    std::uint64_t next = 1, folded = 0, total = 0;
    while (std::getline(text, line)) {
      if (line.rfind("Access trace of boot: ", 0) == 0) {
        // "Access trace of boot: " is 22 characters long, so the number of bus accesses starts
        // there. stoull stops at the blank after it; the number of events follows the comma.
        total = std::stoull(line.substr(22));  // "N bus accesses, M events"
        const auto events = line.find(", ");
        total += std::stoull(line.substr(events + 2));
        continue;
      }
      unsigned long long seq = 0;
      // Continuation and breach lines leave the sequence column blank.
      if (line.size() < 28 || line[6] == ' ' || std::sscanf(line.c_str(), "%7llu", &seq) != 1)
        continue;
      EXPECT_EQ(seq, next) << board[1] << ": " << line;
      unsigned long long reads = 0, delays = 0;
      // Both numbers must match for the line to count as a folded wait. The pattern ends in
      // "delay", so singular and plural are both accepted.
      if (std::sscanf(line.c_str() + 28, "EC status read %llux, %llu delay", &reads, &delays) ==
          2) {
        EXPECT_GE(reads, tarvik::meaning::kFoldPolls) << line;
        // A folded line starting at 2 with 10 reads and 10 delays covers 2 to 21, so the next line
        // must show 22. An ordinary line covers only itself.
        next = seq + reads + delays;
        ++folded;
      } else {
        next = seq + 1;
      }
    }
    EXPECT_GT(total, 0u) << board[1];
    // The check inside the loop cannot notice entries missing from the end of the trace. This one
    // does: after the last line `next` must be one more than the total.
    EXPECT_EQ(next, total + 1) << board[1];
    // Without at least one folded wait the sums above would pass and say nothing about folding.
    EXPECT_GT(folded, 0u) << board[1];
  }
}

// ---- expectations and names --------------------------------------------------

TEST(CliScenarioFiles, NoBreachesFalseAsksForABreach) {
  TempDir dir;
  const fs::path file = dir.write("breach.toml", "[[boot]]\n[boot.expect]\nno_breaches = false\n");
  // A normal boot breaks no rule, so asking for a breach must fail with status 1. The setting
  // false is thus a demand of its own and not the same as leaving the key out.
  const Outcome clean = tarvik_sim({"run", "--executor", "native", file.string()});
  EXPECT_EQ(clean.status, 1) << clean.err;
  EXPECT_NE(clean.out.find("FAIL  no_breaches = none, expected at least one"), std::string::npos)
      << clean.out;

  tarvik::sim::Board board(tarvik::sim::BoardConfig::h_pch(), {});
  tarvik::models::Summary summary;
  // The breach is put into the summary by hand, so check_expectation can be tested without a boot
  // that causes one.
  summary.breaches.push_back({3, "ec-ibf-overrun", "a byte while the input buffer was full"});
  tarvik::inputs::Expectation expect;
  // With one breach present, false is met and true is not, hence ok == !wanted. The text for the
  // actual state is the same both times, because it describes the board and not the wish.
  for (const bool wanted : {false, true}) {
    expect.no_breaches = wanted;
    const auto results = tarvik::cli::check_expectation(expect, board, summary);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ok, !wanted);
    EXPECT_EQ(results[0].actual, "1 (first: ec-ibf-overrun)");
  }
}

TEST(CliText, ControlCharactersFromTheUserAreEscaped) {
  TempDir dir;
  const fs::path file = dir.write(
      "esc.toml", "description = \"d\\u001b[2Jx\"\n[[boot]]\nname = \"a\\u0000b\\u001b[31mc\"\n");
  const Outcome run =
      tarvik_sim({"run", "--executor", "native", "--trace", "summary", file.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  EXPECT_EQ(run.out.find('\0'), std::string::npos);
  EXPECT_NE(run.out.find("Scenario " + file.string() + ": d\\x1B[2Jx"), std::string::npos);
  EXPECT_NE(run.out.find("== Board after a\\x00b\\x1B[31mc (native executor, runs from ram)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Access trace of a\\x00b\\x1B[31mc: "), std::string::npos);

  // The same rule on the way through stderr: a raw ESC in an option's value is quoted in the
  // message and must not reach the terminal.
  const Outcome bad = tarvik_sim({"boot", "--pch", "\033[2J"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.find('\033'), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("\\x1B[2J"), std::string::npos) << bad.err;
}

// ---- files ------------------------------------------------------------------------

TEST(CliNvram, WritesThroughASymbolicLinkAndKeepsTheMode) {
  TempDir dir;
  fs::create_directory(dir.path() / "store");
  const fs::path target = dir.path() / "store" / "board.cmos";
  const fs::path link = dir.path() / "board.cmos";
  // The target is relative to the directory of the link, not to the working directory of the tool.
  // The tool must resolve it that way to create the file inside "store".
  fs::create_symlink("store/board.cmos", link);
  // A dangling link: the file is created where it points.
  ASSERT_EQ(tarvik_sim({"boot", "--executor", "native", "--trace", "none", "--nvram", link}).status,
            0);
  // If the tool had put its finished file in place of the path it was given, the link itself would
  // now be a regular file.
  ASSERT_TRUE(fs::is_symlink(link));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(*tarvik::inputs::read_cmos_file(target).contents,
            tarvik::sim::CmosContents::valid_defaults());
  EXPECT_EQ(fs::directory_iterator(dir.path() / "store")->path(), target);  // no temporary left

  // Blank contents, so that each boot in the loop has the defaults to write. With a valid file the
  // boot would change nothing and prove nothing about the mode.
  const std::string blank = tarvik::inputs::cmos_file_text({});
  for (const fs::perms mode :
       {fs::perms::owner_read | fs::perms::owner_write,
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}) {
    const bool writable = (mode & fs::perms::owner_write) != fs::perms::none;
    // Without root a file of mode 0444 is turned down before the boot, so only the writable mode
    // can be tried.
    if (!writable && ::geteuid() != 0) continue;  // refused instead, see CliRejects
    // The previous round may have left the file read-only. The order is to allow writing, refill
    // the file and only then set the mode under test.
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << blank;
    fs::permissions(target, mode);
    ASSERT_EQ(tarvik_sim({"boot", "--executor", "native", "--nvram", link.string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(target).permissions(), mode);
    EXPECT_EQ(*tarvik::inputs::read_cmos_file(target).contents,
              tarvik::sim::CmosContents::valid_defaults());
  }
}

// ---- output -----------------------------------------------------------------------

Outcome shell(const std::string& command) {
  // Each call captures into its own temporary directory, so its files never appear in the
  // directory a test is examining.
  TempDir dir;
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();
  // The parentheses make the outer redirections cover the whole command, pipelines included. A
  // redirection inside the command still wins for its own part, so "> /dev/full" takes effect.
  const int raw = std::system(("(" + command + ") >" + quoted(out) + " 2>" + quoted(err)).c_str());
  // system() returns a wait status that has to be unpacked. A shell ended by a signal gives -1,
  // which no exit status can equal.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// The boot runs and the NVRAM file is written in every case: output lost
// on the way is reported, the battery's contents are not.
TEST(CliOutput, AFailedWriteIsAnErrorButAClosedPipeIsQuiet) {
  TempDir dir;
  const std::string sim = quoted(TARVIK_SIM_BINARY);
  const std::string nvram = quoted((dir.path() / "board.cmos").string());
  const struct {
    const char* name;
    std::string redirect;
    int status;
    const char* message;
  } cases[] = {
      {"full_disk", "> /dev/full", 2, "cannot write the output: No space left on device"},
      {"closed_stdout", ">&-", 2, "cannot write the output: Bad file descriptor"},
      {"closed_pipe", "| head -c 1 >/dev/null", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed once for each way of losing the output, so a file from an earlier case cannot stand
    // in for one that was not written. The JSON run then starts from the file that the text run
    // left.
    fs::remove(dir.path() / "board.cmos");
    for (const char* format : {"text", "json"}) {
      const Outcome run = shell(sim + " boot --executor native --format " + format + " --nvram " +
                                nvram + " " + c.redirect);
      // In a pipeline the status is that of `head` and not of the tool. What can be checked for
      // the closed pipe is that the tool wrote nothing to stderr.
      if (c.status == 0) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      }
      EXPECT_TRUE(tarvik::inputs::read_cmos_file((dir.path() / "board.cmos").string()).contents);
    }
    // The same for `run`, which prints through its own command. In the pipe case its status would
    // again be that of `head`, so it is not compared.
    const Outcome scenario =
        shell(sim + " run --executor native " TARVIK_SCENARIO_DIR "/stuck-ec.toml " + c.redirect);
    if (c.status != 0) {
      EXPECT_EQ(scenario.status, c.status) << scenario.err;
    }
  }
}

// ---- options ----------------------------------------------------------------------

TEST(CliOptions, GivenTwiceTheLastCounts) {
  // Each repeated option has two values whose effects differ in the report. The first slot value
  // is also replaced and not merged: 5 leaves no trace in 0x00040081 being shown as given.
  const Outcome run =
      tarvik_sim({"boot", "--executor", "native", "--trace", "none", "--trace", "summary",
                  "--format", "json", "--format", "text", "--lpc-slot", "1=5", "--lpc-slot",
                  "1=0x00040081", "--pch", "lp", "--pch", "h"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Access trace of boot"), std::string::npos);
  EXPECT_NE(run.out.find("I/O slot 1  0x00040081"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("PCH 0xA143 (H)"), std::string::npos);
}

TEST(CliOptions, VersionNamesTheDefaultImage) {
  const Outcome run = tarvik_sim({"--version"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("tarvik-sim " TARVIK_VERSION "\n"), std::string::npos) << run.out;
  // Size and digest are computed from the image on disk, so the expected text follows each
  // rebuild. The tool has to describe the file it would really run.
  const std::string image = slurp(TARVIK_IMAGE_PATH);
  EXPECT_NE(run.out.find(TARVIK_IMAGE_PATH), std::string::npos);
  EXPECT_NE(run.out.find(std::to_string(image.size()) + " bytes, SHA-256 " +
                         tarvik::cli::sha256_hex(image)),
            std::string::npos)
      << run.out;
  // FIPS 180-4's examples.
  EXPECT_EQ(tarvik::cli::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes long: with the padding byte and the 8 bytes of length that makes 65, one more than a
  // block of 64. The digest therefore needs a second block, which "abc" does not.
  EXPECT_EQ(tarvik::cli::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // No input at all, so the only block consists of padding and length.
  EXPECT_EQ(tarvik::cli::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CliOptions, HelpShowsRangesInEightyColumns) {
  const Outcome top = tarvik_sim({"--help"});
  const Outcome boot = tarvik_sim({"boot", "--help"});
  const Outcome run = tarvik_sim({"run", "--help"});
  const Outcome check = tarvik_sim({"check", "--help"});
  const Outcome lpc = tarvik_sim({"lpc", "--help"});
  for (const Outcome* help : {&top, &boot, &run, &check, &lpc}) {
    EXPECT_EQ(help->status, 0);
    std::istringstream in(help->out);
    for (std::string line; std::getline(in, line);) {
      // A line that names the binary is as long as the path of the build directory, which the tool
      // cannot control, so it is not held to the width.
      if (line.find(TARVIK_SIM_BINARY) == std::string::npos) {
        EXPECT_LE(line.size(), 80u) << line;
      }
    }
    EXPECT_EQ(help->out.find("=full"), std::string::npos);  // defaults are words, not "X=Y"
    EXPECT_EQ(help->out.find("Excludes:"), std::string::npos);
  }
  for (const char* text :
       {"0x0 to 0xFFFF", "0 to 100000000", "1 to 1000000", "(0 to 3)", "(--s3 --request)",
        "only the entry and callback", "(default: full)", "at most 1 MiB", "at most 16 MiB"})
    EXPECT_NE(boot.out.find(text), std::string::npos) << text;
  EXPECT_NE(boot.out.find("Exit status: 0 when the entry point and every callback return"),
            std::string::npos);
  // `boot` has no expectations to check, so its explanation of the exit status must not mention
  // them. The one for `run` must.
  EXPECT_EQ(boot.out.find("expectation"), std::string::npos);
  EXPECT_NE(run.out.find("every expectation holds"), std::string::npos);
  EXPECT_NE(run.out.find("(default: none)"), std::string::npos);
}

TEST(CliOptions, HintsUseTheNameTheToolWasRunUnder) {
  TempDir dir;
  const fs::path alias = dir.path() / "my-sim";
  // Starting the tool through a link gives it another name in argv[0], and the hint must repeat
  // that name so that the user can copy it.
  fs::create_symlink(TARVIK_SIM_BINARY, alias);
  for (const auto& [args, hint] : std::vector<std::pair<std::string, std::string>>{
           {" boot --frob", "Run '" + alias.string() + " boot --help'"},
           {" bogus", "Run '" + alias.string() + " --help'"},
           {" --help", "Run '" + alias.string() + " SUBCOMMAND --help'"}}) {
    // Both streams are searched, as --help answers on stdout and the two errors on stderr.
    const Outcome run = shell(quoted(alias.string()) + args);
    EXPECT_NE((run.out + run.err).find(hint), std::string::npos) << args << ": " << run.err;
  }
}

// ---- the board summary -------------------------------------------------------------

TEST(CliSummary, WindowsShowThePortsTheBridgeDecodes) {
  // Bit 0 enables the window, the low half gives the base, and bits 18 to 23 tell the bridge to
  // ignore address bits 2 to 7. In 0x001C0241 bits 18 to 20 are set, so address bits 2 to 4 are
  // ignored and the base 0x240 covers 0x240 to 0x25F. Ignored bits need not be adjacent:
  // 0x00240200 ignores bits 2 and 5, which gives two separate ranges of 8 ports.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x001C0241, "ports 0x240-0x25F, enabled"},
      {0x003C0221, "ports 0x200-0x23F, enabled"},
      {0xFFFFFFFF, "ports 0xFF00-0xFFFF, enabled"},
      {0x00000A01, "ports 0xA00-0xA03, enabled"},
      {0x00240200, "ports 0x200-0x207, 0x220-0x227, disabled"},
      {0x00A80200,
       "ports 0x200-0x203, 0x208-0x20B, 0x220-0x223, 0x228-0x22B, 0x280-0x283, "
       "0x288-0x28B, 0x2A0-0x2A3, 0x2A8-0x2AB, disabled"},
      {0x00FC0001, "free"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(tarvik::meaning::decode_gen_io(value), text) << std::hex << value;
  // The same decoding as seen in the report. 0x003C0221 has base 0x220, but address bit 5 is
  // ignored, so the window begins at 0x200 and not at its base.
  const Outcome run = tarvik_sim({"boot", "--executor", "native", "--trace", "none", "--lpc-slot",
                                  "3=0x003C0221", "--lpc-slot", "2=0xFFFFFFFF"});
  EXPECT_NE(run.out.find("0x003C0221  0x00000000  ports 0x200-0x23F, enabled"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("ports 0xFF00-0xFFFF"), std::string::npos) << run.out;
}

TEST(CliSummary, SaysOnlyWhatHappened) {
  // No callback, so no EC RAM write: no claim about how it was guarded.
  const Outcome none = tarvik_sim(
      {"boot", "--executor", "native", "--trace", "none", "--notify-fails", "--cmos", "valid"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("no RAM write"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("IF and SMI off"), std::string::npos);
  EXPECT_EQ(none.out.find("(* not the default)"), std::string::npos);
  const json summary = boot_json({"--notify-fails"})[1];
  // Null and not false: false would claim that a write took place without its guard.
  EXPECT_TRUE(summary["ec"]["ram_write_guarded"].is_null());

  // The cut falls in the middle of restoring the defaults, so some cells still differ. They are
  // marked with "*", and the note that explains the mark appears only when there is a mark to
  // explain.
  const Outcome cut =
      tarvik_sim({"boot", "--executor", "native", "--trace", "none", "--cut-after", "250"});
  EXPECT_NE(cut.out.find("*  "), std::string::npos);
  EXPECT_NE(cut.out.find("(* not the default)"), std::string::npos);
  const Outcome normal = tarvik_sim({"boot", "--executor", "native", "--trace", "none"});
  EXPECT_NE(normal.out.find("RAM write bytes with IF and SMI off: all"), std::string::npos);
  EXPECT_EQ(normal.out.find("(* not the default)"), std::string::npos);

  // Bus cycles and events counted apart, and both add up to the trace.
  const Outcome full = tarvik_sim({"boot", "--executor", "native", "--format", "json"});
  // Counts the two kinds from the JSON trace itself, by whether an entry has an address. The text
  // report and the JSON summary are then both held to these numbers.
  std::size_t bus = 0, events = 0;
  for (const auto& o : json_lines(full.out)) {
    if (o["type"] != "access") continue;
    (o["address"].is_null() ? events : bus) += 1;
  }
  const std::string counts =
      std::to_string(bus) + " bus accesses, " + std::to_string(events) + " events";
  const Outcome text = tarvik_sim({"boot", "--executor", "native"});
  // The newline in the search shows that nothing follows the counts in the header. The second
  // search, with "; " in front, finds the same counts in another line of the report.
  EXPECT_NE(text.out.find("Access trace of boot: " + counts + "\n"), std::string::npos) << counts;
  EXPECT_NE(text.out.find("; " + counts), std::string::npos);
  const json board = json_lines(full.out).back();
  EXPECT_EQ(board["accesses"], bus);
  EXPECT_EQ(board["events"], events);
}

// On QEMU's q35 nothing decodes the module's CMOS bank, EC, board
// controller, LPC bridge registers or PM block: the summary says so, and
// shows none of the simulated board's registers as the board's.
TEST(CliSummary, ShowsNoRegisterThatNothingDecodes) {
  const Outcome q35 =
      tarvik_sim({"boot", "--executor", "native", "--board", "qemu-q35", "--trace", "none"});
  // The module copes with hardware that does not answer: its boot still ends with status 0.
  EXPECT_EQ(q35.status, 0) << q35.err;
  for (const char* says :
       {"PCH device ID not read", "no ACPI base, so no PM",
        "LPC windows  nothing decodes the LPC bridge",
        "CMOS settings 0xE0-0xFF  nothing decodes 0x72/0x73",
        "EC  nothing answers at 0x25C/0x25D; the module read the status port 50000 times",
        "Board controller  nothing answered", "SMI_EN  none: no ACPI base"})
    EXPECT_NE(q35.out.find(says), std::string::npos) << says << "\n" << q35.out;
  // Values the simulated board holds internally but the module could not have read. Printing one
  // of them would present it as a fact about this board.
  for (const char* never : {"PCH 0x2918", "normal boot", "signature", "I/O slot",
                            "LDN 0x0F 30=", "global SMI", "status reads  0"})
    EXPECT_EQ(q35.out.find(never), std::string::npos) << never << "\n" << q35.out;
  // Compared as a whole object, so a further block added to "decoded" has to be entered here as
  // well.
  const json summary = boot_json({"--board", "qemu-q35"})[1];
  EXPECT_EQ(summary["decoded"], json({{"lpc_bridge", false},
                                      {"pm", false},
                                      {"dmi", false},
                                      {"cmos", false},
                                      {"ec", false},
                                      {"board_controller", false}}));

  // A board that has them all shows them all.
  const Outcome h = tarvik_sim({"boot", "--executor", "native", "--trace", "none"});
  // The counterpart to the list above: on the default board the same parts of the report must be
  // filled in, so the texts are absent there because of the board and not because they are never
  // printed.
  for (const char* says : {"PCH 0xA143 (H), normal boot", "I/O slot 0  0x001C0241",
                           "signature valid", "LDN 0x0F 30=01", "SMI_EN  0x00000003"})
    EXPECT_NE(h.out.find(says), std::string::npos) << says << "\n" << h.out;
}

// ---- the build ---------------------------------------------------------------------

bool links_sanitizer(const char* binary) {
  // Looks for the name of AddressSanitizer's start-up function in the bytes of the file. The
  // binary is not run for this.
  return slurp(binary).find("__asan_init") != std::string::npos;
}

TEST(CliBuild, TheUsersToolIsPlainAndTheTestedOneSanitized) {
  EXPECT_FALSE(links_sanitizer(TARVIK_PLAIN_SIM_BINARY));
#ifdef __SANITIZE_ADDRESS__
  // Compiled only when the tests themselves are built with AddressSanitizer, which defines the
  // macro. In other builds the tested binary need not be sanitized.
  EXPECT_TRUE(links_sanitizer(TARVIK_SIM_BINARY));
#endif
  // The two are the same tool.
  const Outcome plain =
      shell(quoted(TARVIK_PLAIN_SIM_BINARY) + " boot --executor native --format json > /dev/null");
  EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST(CliBuild, TheMainJobInstallsNoTestTool) {
  TempDir dir;
  const std::string deps = quoted(TARVIK_SOURCE_DIR "/scripts/deps.sh");
  const std::string main_list = (dir.path() / "main").string();
  const std::string test_list = (dir.path() / "test").string();
  // The list goes to a file through a redirection inside the command. What shell() captures as
  // stdout is empty then, and the list is read back from the file afterwards.
  ASSERT_EQ(shell(deps + " --list > " + quoted(main_list)).status, 0);
  ASSERT_EQ(shell(deps + " --test --list > " + quoted(test_list)).status, 0);
  const std::string main = slurp(main_list), test = slurp(test_list);
  for (const char* only_tests : {"qemu-system-x86", "ovmf-ia32", "uefitool-cli", "clang-tidy",
                                 "clang-format", "libgtest-dev"}) {
    EXPECT_EQ(main.find(std::string(only_tests) + "\n"), std::string::npos) << only_tests;
    EXPECT_NE(test.find(std::string(only_tests) + "\n"), std::string::npos) << only_tests;
  }
  for (const char* needed : {"clang\n", "lld\n", "libunicorn-dev\n", "libcli11-dev\n"})
    EXPECT_NE(main.find(needed), std::string::npos) << needed;
}

TEST(CliBuild, TheImageLinkDropsOnlyTheAlignWarning) {
  const std::string fake_lld =
      "sh -c 'echo \"lld-link: warning: /align specified without /driver; image may not run\" "
      ">&2; echo \"lld-link: warning: something else\" >&2; exit 3'";
  const Outcome run = shell("python3 " TARVIK_SOURCE_DIR "/Tools/image/lld_link.py " + fake_lld);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "lld-link: warning: something else\n");
}

}  // namespace
