// tarvik-sim lpc as a user meets it: the built binary on real captures and
// on recordings drawn here, its three outputs, standard input, and every
// kind of bad input with its exit status and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"
#include "capture/Capture.h"
#include "inputs/LpcRecording.h"
#include "lpc/CycleList.h"
#include "lpc/Waveform.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvik::test::Outcome;
using tarvik::test::run_tool;
using tarvik::test::RunOptions;
using tarvik::test::slurp;
using tarvik::test::TempDir;
using ::testing::HasSubstr;

const std::string kData = TARVIK_LPC_DATA;
// The programmer captures' probes are named by number only.
const std::string kProgrammerChannels = "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3";

// Runs the tool with `stdin_path` (default /dev/null) as standard input.
Outcome tarvik_sim(const std::vector<std::string>& args, const std::string& stdin_path = "") {
  RunOptions options;
  // An empty path leaves the field unset, so that run_tool applies its own default.
  if (!stdin_path.empty()) options.stdin_path = stdin_path;
  return run_tool(TARVIK_SIM_BINARY, args, options);
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines and empty output gives none.
// The size checks below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Raw samples, unitsize 1, with the programmer captures' wiring: LAD on
// bits 0-3, LCLK on 4, LFRAME# on 5. `clocks` periods of `period` samples,
// LCLK low for the first half; LFRAME# low on every tenth clock when asked.
std::string raw_clocks(int clocks, int period, bool frame_low_every_tenth) {
  std::string bytes;
  for (int c = 0; c < clocks; ++c) {
    // Clock 0 counts as a tenth clock too, so 2000 clocks hold 200 with LFRAME# low, the number
    // the "only aborts" case expects.
    const bool low = frame_low_every_tenth && c % 10 == 0;
    // LAD 1111 throughout: with LFRAME# low, the START of an abort.
    const char lines = static_cast<char>((low ? 0x00 : 0x20) | 0xF);
    // LFRAME# and LAD hold for the whole period while LCLK rises in its middle. With a period of
    // 6, samples 0-2 are low and 3-5 high. Starting low gives every clock a rising edge, the first
    // included, so 2000 clocks have 2000 edges.
    for (int s = 0; s < period; ++s)
      bytes += static_cast<char>(lines | (s >= period / 2 ? 0x10 : 0x00));
  }
  return bytes;
}

// A few cycles drawn by the project's waveform writer, as a file.
std::string drawn_recording(const TempDir& dir, const std::string& name,
                            const std::vector<std::string>& cycles,
                            tarvik::lpc::WaveOptions options = {}) {
  std::vector<tarvik::lpc::WaveItem> items;
  for (const auto& line : cycles) {
    tarvik::lpc::WaveItem item;
    bool is_cycle = false;
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_TRUE(tarvik::lpc::parse_cycle_line(line, item, is_cycle, error)) << error;
    items.push_back(item);
  }
  std::string error;
  auto wave = tarvik::lpc::Waveform::make(items, options, error);
  EXPECT_TRUE(wave) << error;
  const std::string path = (dir.path() / name).string();
  // The suffix of the name picks the writer. A name with none of the three suffixes leaves this
  // false and fails the check below.
  bool written = false;
  if (name.ends_with(".sr")) written = tarvik::lpc::write_session(*wave, path, error);
  if (name.ends_with(".vcd")) written = tarvik::lpc::write_vcd(*wave, path, {}, error);
  if (name.ends_with(".bin")) written = tarvik::lpc::write_raw(*wave, path, error);
  EXPECT_TRUE(written) << error;
  return path;
}

const char* const kVcdHeader =
    "$timescale 1ns $end\n"
    "$var wire 1 ! lclk $end\n"
    "$var wire 1 \" lframe $end\n"
    "$var wire 4 # lad $end\n"
    "$enddefinitions $end\n";

// One run that must fail: its arguments, the pieces of text its message must contain, and
// optionally a file for standard input. A leading "@/" stands for the test's temporary directory,
// whose path is not known when the table is written.
struct BadRecording {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> in_stderr;
  std::string stdin_file = "";  // "@/name" or a path; empty for /dev/null
};

// Each case carries a single flaw and otherwise sound input, so the message can only be about that
// flaw. The files are made first, then the table is run through one loop.
TEST(LpcCommand, RefusesBadInputNamingWhatAndWhere) {
  TempDir dir;
  const std::string pch = kData + "/pch-io-write.sr";
  const std::string programmer = kData + "/flash-programmer.sr";
  dir.write("empty.bin", "");
  dir.write("notes.txt", "samples of the bus, one day\n");
  // A zip archive keeps its central directory at the end, so the first 300 bytes still begin like
  // a session file but cannot be opened as one.
  dir.write("cut.sr", slurp(pch).substr(0, 300));
  // 0x20 sets only bit 5: LFRAME# stays high and LCLK, on bit 4, stays low in all 4096 samples.
  dir.write("still.bin", std::string(4096, '\x20'));
  // The clock is good at 6 samples a period, which leaves the missing LFRAME# as the only reason
  // to find no cycle.
  dir.write("noframe.bin", raw_clocks(2000, 6, false));
  // One low and one high sample a clock, below the 3 that the decoder asks for.
  dir.write("fast.bin", raw_clocks(2000, 2, true));
  dir.write("aborts.bin", raw_clocks(2000, 6, true));
  dir.write("backwards.vcd", std::string(kVcdHeader) + "#0\n0!\n1\"\nb1111 #\n#10\n1!\n#5\n0!\n");
  dir.write("xclock.vcd", std::string(kVcdHeader) + "#0\nx!\n1\"\nb1111 #\n#10\n1!\n");
  dir.write("twice.vcd",
            "$timescale 1ns $end\n$var wire 1 ! lclk $end\n$var wire 1 ! lclk $end\n"
            "$enddefinitions $end\n#0\n");
  // Raw samples carry neither rate nor names, so every raw case that is to get as far as decoding
  // needs all three options. The mapping matches the bits that raw_clocks sets.
  const std::vector<std::string> raw = {"--samplerate",     "24M", "--unitsize", "1", "--channels",
                                        kProgrammerChannels};
  auto with_raw = [&](const std::string& file) {
    std::vector<std::string> args = {"lpc"};
    args.insert(args.end(), raw.begin(), raw.end());
    args.push_back(file);
    return args;
  };
  // Some expected numbers follow from the input: with unitsize 1 a sample has 8 channels, bits 0
  // to 7, so "lclk=9" is past the end. Only the last case sets stdin_file, because "-" has to find
  // a real session file there.
  const BadRecording cases[] = {
      {"no capture", {"lpc"}, {"CAPTURE is required"}},
      {"missing file", {"lpc", "/nonexistent/x.sr"}, {"/nonexistent/x.sr: cannot open"}},
      {"empty file", {"lpc", "@/empty.bin"}, {"empty.bin: is empty"}},
      {"not a recording",
       {"lpc", "@/notes.txt"},
       {"notes.txt: is neither a sigrok session file", "--samplerate and --unitsize"}},
      {"truncated zip", {"lpc", "@/cut.sr"}, {"cut.sr: is not a sound zip archive"}},
      {"unitsize 0", {"lpc", "--unitsize", "0", pch}, {"--unitsize: 0 is too small", "at least 1"}},
      {"unitsize 9", {"lpc", "--unitsize", "9", pch}, {"--unitsize: 9 is too large"}},
      {"samplerate 0", {"lpc", "--samplerate", "0", pch}, {"--samplerate: 0 is too small"}},
      {"samplerate a word", {"lpc", "--samplerate", "fast", pch}, {"'fast' is not a sample rate"}},
      {"samplerate a fraction of a Hz",
       {"lpc", "--samplerate", "1.5", pch},
       {"'1.5' is not a whole number of Hz"}},
      {"unknown output format", {"lpc", "--format", "xml", pch}, {"--format"}},
      {"unknown input format", {"lpc", "--format-in", "zip", pch}, {"'zip' is none of sr, vcd"}},
      {"raw rate without unitsize",
       {"lpc", "--samplerate", "24M", "@/still.bin"},
       {"still.bin: raw samples need both --samplerate and --unitsize"}},
      {"raw options on a session file",
       {"lpc", "--samplerate", "24M", "--unitsize", "1", pch},
       {"pch-io-write.sr: --samplerate and --unitsize are for raw samples", "metadata gives them"}},
      {"numbered channels unmapped",
       {"lpc", programmer},
       {"flash-programmer.sr: no channel found for lclk", "--channels",
        "channels (bit=name): 0, 1"}},
      {"mapping names no channel",
       {"lpc", "--channels", "lclk=nine", pch},
       {"--channels: lclk=nine: no channel is named \"nine\"", "2=lclk"}},
      {"mapping past the sample",
       {"lpc", "--samplerate", "1M", "--unitsize", "1", "--channels", "lclk=9", "@/still.bin"},
       {"still.bin: --channels: lclk=9: bit 9 is past the recording's 8 channels"}},
      {"clock never changes",
       with_raw("@/still.bin"),
       {"still.bin: no LPC cycle: LCLK on channel 4 never changes in its 4096 samples"}},
      {"LFRAME# never low",
       with_raw("@/noframe.bin"),
       {"noframe.bin: no LPC cycle: LFRAME# on channel 5 is never low at the 2000 rising edges"}},
      {"only aborts",
       with_raw("@/aborts.bin"),
       {"aborts.bin: no LPC cycle: LFRAME# on channel 5 is low at 200 of the 2000", "START 1111"}},
      {"two samples a clock",
       with_raw("@/fast.bin"),
       {"fast.bin: LCLK's median period is 2 samples", "at least 3 samples a clock"}},
      {"VCD time going back",
       {"lpc", "@/backwards.vcd"},
       {"backwards.vcd line 12: time #5 goes back from #10"}},
      {"VCD clock unknown", {"lpc", "@/xclock.vcd"}, {"xclock.vcd line 7: LCLK", "is x at time 0"}},
      {"VCD var declared twice",
       {"lpc", "@/twice.vcd"},
       {"twice.vcd line 3: $var lclk is declared twice"}},
      {"session file on standard input",
       {"lpc", "-"},
       {"standard input: a session file cannot be read from standard input", "give its path"},
       pch},
  };
  for (const BadRecording& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // Arguments are expanded here, at run time, so that the table can refer to files in the
    // temporary directory.
    for (const auto& a : c.args) args.push_back(dir.expand(a));
    const Outcome run = tarvik_sim(args, dir.expand(c.stdin_file));
    EXPECT_EQ(run.status, 2) << run.err;
    // A refused recording must leave standard output empty, so that a script reading it never
    // takes part of a result for a whole one.
    EXPECT_EQ(run.out, "");
    // Substrings are compared because the messages also hold the temporary path, which differs
    // from run to run.
    for (const auto& text : c.in_stderr) EXPECT_THAT(run.err, HasSubstr(text));
  }
}

// The same one-cycle capture goes through text, JSON and CSV, so the three outputs can be checked
// against the same numbers.
TEST(LpcCommand, PrintsEachCycleInEveryFormat) {
  const std::string pch = kData + "/pch-io-write.sr";
  const Outcome text = tarvik_sim({"lpc", pch});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = lines_of(text.out);
  // A heading, the cycle and the closing summary.
  ASSERT_EQ(lines.size(), 3U) << text.out;
  EXPECT_THAT(lines[0], HasSubstr("cycle"));
  // At 200 MHz a sample lasts 5 ns, so first sample 272 is at 1360 ns. Samples 272-349 are 78
  // samples, or 13 clocks of 6.
  EXPECT_THAT(lines[1],
              testing::MatchesRegex(" *1360 +io +write +0x002E <- 0x55 +ready +- +272-349"));
  // 200 MHz divided by the median of 6 samples gives the 33.3333 MHz shown.
  EXPECT_EQ(lines[2],
            "1 cycle, 0 with a problem; 560 samples at 200 MHz; LCLK's median period 6 samples "
            "(33.3333 MHz)");

  const Outcome jsonl = tarvik_sim({"lpc", "--format", "json", pch});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const auto objects = lines_of(jsonl.out);
  // JSON has no heading: one object for the cycle and one for the summary.
  ASSERT_EQ(objects.size(), 2U);
  // Comparing parsed objects ignores key order and spacing, but a missing or additional key still
  // fails.
  EXPECT_EQ(json::parse(objects[0]),
            json::parse(R"({"type":"access","space":"io","dir":"write","width":8,
                "address":"0x002E","value":"0x55","t_ns":1360,"cycle":"io","sync":"ready",
                "waits":0,"first_sample":272,"last_sample":349,"start":"0x0"})"));
  const json summary = json::parse(objects[1]);
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["cycles"], 1);
  EXPECT_EQ(summary["samplerate_hz"], 200000000);

  const Outcome csv = tarvik_sim({"lpc", "--format", "csv", pch});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = lines_of(csv.out);
  // CSV has a heading and one row, with no summary line that would break the table.
  ASSERT_EQ(rows.size(), 2U);
  // Only the start is fixed, so columns added at the end do not break this test; reordering the
  // ones named here does.
  EXPECT_THAT(rows[0], testing::StartsWith("space,dir,width,address,value,t_ns,cycle,sync,waits,"
                                           "problem,first_sample,last_sample"));
  // The empty field between 0 and 272 is the problem column, blank for a cycle read whole.
  EXPECT_THAT(rows[1], testing::StartsWith("io,write,8,0x002E,0x55,1360,io,ready,0,,272,349,"));
}

// A cycle the decoder could not read whole is printed with its problem and
// the run still succeeds; its JSON is a "cycle", not an access.
TEST(LpcCommand, ProblemsAreNamedOnTheirCyclesAndExitZero) {
  TempDir dir;
  tarvik::lpc::WaveOptions options;
  // Naming the channels in the file lets the tool find its signals, since the run below passes no
  // --channels.
  options.channel_names = {"lad0", "lad1", "lad2", "lad3", "lclk", "lframe"};
  // One clean cycle, one cut short and one with wait states. Five clocks cover START, the cycle
  // type and three address nibbles, which is why the second has no complete address.
  const std::string sr = drawn_recording(
      dir, "w.sr",
      {"io write 0x80 0x12", "io read 0x2F 0x77 abort=5", "io read 0x3FD 0x60 waits=2"}, options);
  const Outcome run = tarvik_sim({"lpc", "--format", "json", sr});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto objects = lines_of(run.out);
  // Three cycles and the summary; the aborted one still gets its own line.
  ASSERT_EQ(objects.size(), 4U) << run.out;
  EXPECT_EQ(json::parse(objects[0])["type"], "access");
  const json aborted = json::parse(objects[1]);
  EXPECT_EQ(aborted["type"], "cycle");
  EXPECT_EQ(aborted["problem"], "aborted");
  // Aborted after three of the address's four nibbles: no address to show.
  EXPECT_EQ(aborted["address"], nullptr);
  EXPECT_EQ(aborted["value"], nullptr);
  const json waited = json::parse(objects[2]);
  EXPECT_EQ(waited["value"], "0x60");
  EXPECT_EQ(waited["waits"], 2);
  // Wait states are not a problem, so only the aborted cycle is counted.
  EXPECT_EQ(json::parse(objects[3])["cycles_with_problems"], 1);

  // check reads that output as a capture: the aborted I/O cycle is passed
  // over and named, never taken for an access.
  const Outcome checked =
      tarvik_sim({"check", "--executor", "native", dir.write("w.jsonl", run.out).string()});
  EXPECT_EQ(checked.status, 3) << checked.err;  // none of the module's ports
  // The aborted cycle is the second line of the saved output, hence "w.jsonl:2".
  EXPECT_NE(checked.err.find("w.jsonl:2: this I/O or memory cycle was decoded with a problem and "
                             "passed over, not compared"),
            std::string::npos)
      << checked.err;
}

// The accesses are the ones check reads from a capture in JSON Lines, in the
// same order: here every cycle of the programmer's long session.
TEST(LpcCommand, JsonAccessesReadAsACapture) {
  TempDir dir;
  const Outcome run = tarvik_sim({"lpc", "--format", "json", "--channels", kProgrammerChannels,
                                  kData + "/flash-programmer.sr"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path capture = dir.write("cycles.jsonl", run.out);
  tarvik::inputs::InputError error;
  auto reader = tarvik::capture::CaptureReader::open(capture.string(), std::nullopt, error);
  ASSERT_TRUE(reader) << error.format();
  const auto objects = lines_of(run.out);
  tarvik::capture::CaptureAccess access;
  std::size_t n = 0;
  while (reader->next(access)) {
    // Checked before indexing, so that a reader returning more accesses than there are lines fails
    // here instead of reading past the vector.
    ASSERT_LT(n, objects.size());
    // Accesses and lines are paired by position alone. A skipped or repeated access would put
    // every later pair out of step.
    const json o = json::parse(objects[n++]);
    EXPECT_EQ(access.space, tarvik::sim::Space::Mem);
    EXPECT_EQ(access.dir == tarvik::sim::Dir::Read ? "read" : "write", o["dir"]);
    EXPECT_EQ(access.width, 8);
    // With base 16, std::stoul accepts the "0x" prefix of the printed number.
    EXPECT_EQ(access.address, std::stoul(o["address"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(access.value, std::stoul(o["value"].get<std::string>(), nullptr, 16));
  }
  // next returns false both at the end and on an error; failed tells the two apart.
  EXPECT_FALSE(reader->failed()) << reader->error().format();
  // Without the count, a reader that stopped early, or returned nothing at all, would pass the
  // loop above.
  EXPECT_EQ(n, 27'490U);
}

// Raw samples on a pipe decode as the same samples read from a file, and a
// VCD on standard input as the VCD file.
TEST(LpcCommand, StandardInputReadsAsTheFile) {
  TempDir dir;
  // One cycle each of I/O, memory and firmware, the last with two data bytes, so that the
  // comparison covers more than one cycle layout.
  const std::vector<std::string> cycles = {"io write 0x2E 0x55", "memory read 0xFFBC0000 0xBF",
                                           "firmware read 0xFFF7000 0x11,0x22 idsel=3"};
  const std::string bin = drawn_recording(dir, "w.bin", cycles);
  const std::string vcd = drawn_recording(dir, "w.vcd", cycles);
  const std::vector<std::string> raw = {"--samplerate",     "1G", "--unitsize", "1", "--channels",
                                        kProgrammerChannels};
  std::vector<std::string> from_file = {"lpc", bin};
  from_file.insert(from_file.end(), raw.begin(), raw.end());
  std::vector<std::string> from_pipe = {"lpc", "-"};
  from_pipe.insert(from_pipe.end(), raw.begin(), raw.end());
  const Outcome file_run = tarvik_sim(from_file);
  // "-" makes the tool read standard input, which is the very file that the other run opens by
  // path.
  const Outcome pipe_run = tarvik_sim(from_pipe, bin);
  ASSERT_EQ(file_run.status, 0) << file_run.err;
  EXPECT_EQ(pipe_run.status, 0) << pipe_run.err;
  // Heading, three cycles and summary: the two-byte firmware read is still one line. This also
  // keeps the equality below from passing on two equally empty outputs.
  EXPECT_EQ(lines_of(file_run.out).size(), 5U) << file_run.out;
  EXPECT_EQ(pipe_run.out, file_run.out);

  // A VCD states its own timescale, so it needs the channel mapping but no rate or unitsize.
  const Outcome vcd_file = tarvik_sim({"lpc", "--channels", kProgrammerChannels, vcd});
  const Outcome vcd_pipe = tarvik_sim({"lpc", "--channels", kProgrammerChannels, "-"}, vcd);
  ASSERT_EQ(vcd_file.status, 0) << vcd_file.err;
  EXPECT_EQ(vcd_pipe.out, vcd_file.out);
}

// Calls the parser directly, without the binary. A fraction is accepted only if the suffix makes
// it whole: "1.5M" is 1,500,000 Hz, while "1.5" alone is refused. The long run of nines with G is
// refused because it does not fit in 64 bits.
TEST(LpcRecordingOptions, SampleRatesAsPeopleWriteThem) {
  struct Case {
    const char* text;
    std::uint64_t hz;  // 0: refused
  } cases[] = {
      {"24000000", 24'000'000},
      {"24M", 24'000'000},
      {"24MHz", 24'000'000},
      {"200k", 200'000},
      {"1G", 1'000'000'000},
      {"1.5M", 1'500'000},
      {"33.333333M", 33'333'333},
      {"0x16E3600", 24'000'000},
      {"1T", 0},
      {"1.5", 0},
      {"M", 0},
      {"24 M", 0},
      {"-1", 0},
      {"", 0},
      {"99999999999999999999G", 0},
      {"1e6", 0},
      {"24M.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = tarvik::inputs::parse_samplerate(c.text);
    // Zero can mark a refusal because no accepted case in the table expects a rate of 0.
    if (c.hz == 0) {
      EXPECT_FALSE(parsed);
    } else {
      // ASSERT, because the next line dereferences the value, which a refused text does not have.
      ASSERT_TRUE(parsed) << parsed.error.what;
      EXPECT_EQ(*parsed.value, c.hz);
    }
  }
}

}  // namespace
