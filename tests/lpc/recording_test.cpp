// The recording readers on the three real captures, on files made to be
// wrong in the ways real ones go wrong, and against sigrok-cli's own exports.
#include "lpc/Recording.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lpc/Readers.h"

namespace tarvik::lpc {
namespace {

using ::testing::HasSubstr;

const std::string kData = TARVIK_LPC_DATA;

// Keeps what a reader hands over: every sample when there are few, else
// only their count and LCLK's rising edges.
class Collect : public SampleSink {
 public:
  // edge_bit < 0: no edges counted.
  explicit Collect(std::size_t keep = 1 << 22, int edge_bit = -1)
      : keep_(keep), edge_bit_(edge_bit) {}
  // Nothing collected earlier is cleared, so a sink used for several recordings goes on adding to
  // `values` and `count`. Only `info` is replaced.
  bool begin(const StreamInfo& i) override {
    info = i;
    ++begun;
    return true;
  }
  bool samples(const std::uint8_t* data, std::size_t n) override {
    // With nothing to keep and no edge to watch, the samples need not be assembled at all. This
    // keeps the test with over a billion samples down to one addition per block.
    if (keep_ == 0 && edge_bit_ < 0) {
      count += n;
      return true;
    }
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t v = 0;
      // The first byte holds the lowest channels. For a unit size of 2, the bytes 0x2C 0x01 give
      // 0x012C, which is 300.
      for (unsigned b = 0; b < info.unitsize; ++b)
        v |= std::uint64_t{data[k * info.unitsize + b]} << (8 * b);
      add(v, 1);
    }
    return true;
  }
  bool repeat(std::uint64_t value, std::uint64_t n) override {
    add(value, n);
    return true;
  }
  void end() override { ended = true; }

  StreamInfo info;
  std::vector<std::uint64_t> values;
  std::uint64_t count = 0;
  std::uint64_t edges = 0;
  int begun = 0;
  bool ended = false;

 private:
  // Both `samples` and `repeat` end up here, so a run of equal samples counts the same however it
  // was delivered. A run can add at most one rising edge, because the level does not change within
  // it.
  void add(std::uint64_t v, std::uint64_t n) {
    if (n == 0) return;
    if (edge_bit_ >= 0) {
      const bool high = (v >> edge_bit_) & 1;
      // The very first sample has no predecessor, so a recording that starts high does not count
      // as an edge. `count` must therefore be raised only after this test.
      if (high && count > 0 && !last_high_) ++edges;
      last_high_ = high;
    }
    // `values` stops growing at `keep_` while `count` goes on, so a huge repeat costs no more
    // memory than the limit allows. Compare `values` only where the recording is known to fit.
    for (std::uint64_t k = 0; k < n && values.size() < keep_; ++k) values.push_back(v);
    count += n;
  }
  std::size_t keep_;
  int edge_bit_;
  bool last_high_ = false;
};

std::string temp_path(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / name).string();
}

// A failed ASSERT returns from this helper only, and the calling test carries on. ASSERT also
// requires the function to return void.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The file is read in binary mode and may hold zero bytes, so use the string's size and not a
// terminator.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A session file from named entries, deflated as sigrok writes them.
std::string make_zip(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = temp_path(name);
  // A file left by an earlier run would otherwise be there when the archive is opened.
  std::filesystem::remove(path);
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  std::vector<std::string> keep;  // libzip reads the buffers at close
  // The reserve is needed for correctness, not speed. libzip is given pointers into these strings,
  // and a growing vector would move them; the bytes of a short string lie inside the string object
  // itself and would move with it.
  keep.reserve(entries.size());
  for (const auto& [entry, body] : entries) {
    keep.push_back(body);
    // The last argument, 0, tells libzip not to free the buffer, which stays owned by `keep`. The
    // archive must be closed before `keep` goes out of scope.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    EXPECT_GE(zip_file_add(z, entry.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

std::string metadata(const std::string& device_keys) {
  return "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n" + device_keys;
}

const std::string kEightProbes =
    "total probes=8\nprobe1=lad0\nprobe2=lad1\nprobe3=lad2\nprobe4=lad3\nprobe5=lclk\n"
    "probe6=lframe\nprobe7=a\nprobe8=b\n";

// --- The real captures --------------------------------------------------

TEST(RealCaptures, ReadWhole) {
  struct Case {
    const char* file;
    std::uint64_t samplerate;
    std::uint64_t samples;
    std::vector<std::string> channels;
    unsigned lclk;
  };
  const std::vector<Case> cases = {
      {"pch-io-write.sr",
       200'000'000,
       560,
       {"0", "1", "lclk", "lframe", "lad0", "lad1", "lad2", "lad3"},
       2},
      {"flash-programmer-id.sr",
       24'000'000,
       200'000,
       {"LAD0", "LAD1", "LAD2", "LAD3", "LCLK", "LFRAME#", "6", "7"},
       4},
      {"flash-programmer.sr", 24'000'000, 23'552'000, {"0", "1", "2", "3", "4", "5", "6", "7"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // No samples are kept, because the longest capture has over 23 million of them. The counts are
    // enough for this test.
    Collect sink(0, static_cast<int>(c.lclk));
    RecordingError error;
    ASSERT_TRUE(read_recording(kData + "/" + c.file, {}, sink, error)) << error.message;
    EXPECT_EQ(sink.begun, 1);
    EXPECT_TRUE(sink.ended);
    EXPECT_EQ(sink.info.samplerate_hz, c.samplerate);
    EXPECT_EQ(sink.info.unitsize, 1u);
    EXPECT_EQ(sink.info.channels, c.channels);
    EXPECT_EQ(sink.count, c.samples);
    LpcSignals lpc;
    std::string message;
    // The lookup by name is tried first and succeeds for two of the captures. The third has only
    // numbered channels, so the first call fails and the explicit mapping is used.
    ASSERT_TRUE(find_lpc_signals(sink.info.channels, "", lpc, message) ||
                find_lpc_signals(sink.info.channels, "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3",
                                 lpc, message))
        << message;
    EXPECT_EQ(lpc.lclk, c.lclk);
  }
}

TEST(RealCaptures, EverySampleOfTheLongCaptureArrivesInOrder) {
  // LCLK's rising edges on bit 4, counted as libsigrok hands the chunks over;
  // a lost or repeated chunk changes the count.
  Collect sink(0, 4);
  RecordingError error;
  ASSERT_TRUE(read_recording(kData + "/flash-programmer.sr", {}, sink, error)) << error.message;
  EXPECT_EQ(sink.edges, 439'840u);
}

// --- Channel mapping ----------------------------------------------------

TEST(FindLpcSignals, UsualNamesAndMappings) {
  struct Case {
    std::vector<std::string> channels;
    std::string mapping;
    // The order is the LCLK bit, the LFRAME# bit, then the bits of LAD0 to LAD3. A channel's bit
    // is its position in the list, so with LAD3 first and LAD0 last at position 6 the LAD part
    // reads 6, 5, 4, 3.
    LpcSignals want;
  };
  // An explicit mapping also beats a signal's usual name. In the row with CK and FR no channel is
  // called 0, so `lad0=0` means bit 0, although a channel named lad0 sits at bit 6.
  const std::vector<Case> cases = {
      {{"0", "1", "lclk", "lframe", "lad0", "lad1", "lad2", "lad3"}, "", {2, 3, {4, 5, 6, 7}}},
      {{"LAD0", "LAD1", "LAD2", "LAD3", "LCLK", "LFRAME#", "6", "7"}, "", {4, 5, {0, 1, 2, 3}}},
      {{"Clk", "LFrame_N", "x", "LAD3", "LAD2", "LAD1", "LAD0"}, "", {0, 1, {6, 5, 4, 3}}},
      // A VCD's 4-bit vector, under a scope.
      {{"top.clk", "top.lframe", "lad[0]", "lad[1]", "lad[2]", "lad[3]"}, "", {0, 1, {2, 3, 4, 5}}},
      // Channels named by number: names and bits agree.
      {{"0", "1", "2", "3", "4", "5", "6", "7"},
       "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3",
       {4, 5, {0, 1, 2, 3}}},
      // A name wins over a bit: channel "4" sits at bit 0 here.
      {{"4", "5", "0", "1", "2", "3", "6", "7"},
       "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3",
       {0, 1, {2, 3, 4, 5}}},
      // Names ignoring case, bits where no name fits, the rest found by name.
      {{"D0", "D1", "D2", "D3", "CK", "FR", "lad0", "lad1"},
       " LCLK = ck , lframe#=5, lad0=0, lad1=d1, lad2=2, lad3=3 ",
       {4, 5, {0, 1, 2, 3}}},
      {{"probe_a", "lframe", "lad0", "lad1", "lad2", "lad3"}, "lclk=probe_a", {0, 1, {2, 3, 4, 5}}},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the mapping and the first two channels identify the one that
    // failed.
    SCOPED_TRACE(c.mapping + " over " + c.channels[0] + "," + c.channels[1] + ",...");
    LpcSignals got;
    std::string message;
    ASSERT_TRUE(find_lpc_signals(c.channels, c.mapping, got, message)) << message;
    EXPECT_EQ(got.lclk, c.want.lclk);
    EXPECT_EQ(got.lframe, c.want.lframe);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.lad[i], c.want.lad[i]) << "lad" << i;
  }
}

TEST(FindLpcSignals, RefusalsSayWhatIsWrongAndListTheChannels) {
  const std::vector<std::string> numbered = {"0", "1", "2", "3", "4", "5", "6", "7"};
  const std::vector<std::string> named = {"lclk", "lframe", "lad0", "lad1", "lad2", "lad3"};
  struct Case {
    std::vector<std::string> channels;
    std::string mapping;
    std::vector<std::string> said;
  };
  // All strings in `said` must occur in the message. Channels are listed as bit=name, such as
  // 3=LCLK, but a channel whose name is its own bit number appears as the bare number. Two
  // channels that fit one signal are refused instead of taking the first, whether they differ only
  // in case or in scope. `clk` is another name for lclk, so mapping both counts as mapping it
  // twice.
  const std::vector<Case> cases = {
      {numbered, "", {"no channel found for lclk, lframe, lad0, lad1, lad2, lad3", "0, 1, 2"}},
      {{"LAD0", "LAD1", "LAD2", "LCLK", "LFRAME#"}, "", {"for lad3", "3=LCLK", "4=LFRAME#"}},
      {named, "lclk", {"\"lclk\" is not SIGNAL=CHANNEL"}},
      {named, "lck=0", {"\"lck\" is not an LPC signal"}},
      {named, "lclk=0,clk=1", {"lclk is mapped twice"}},
      {named, "lclk=9", {"bit 9 is past the recording's 6 channels"}},
      {named, "lclk=sclk", {"no channel is named \"sclk\"", "0=lclk"}},
      {named, "lclk=lframe", {"lclk and lframe are both on 1=lframe"}},
      {{"lclk", "LCLK", "lframe", "lad0", "lad1", "lad2", "lad3"}, "", {"0=lclk and 1=LCLK"}},
      {{"a.lclk", "b.lclk", "lframe", "lad0", "lad1", "lad2", "lad3"}, "", {"say which"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping);
    LpcSignals got;
    std::string message;
    EXPECT_FALSE(find_lpc_signals(c.channels, c.mapping, got, message));
    for (const auto& s : c.said) EXPECT_THAT(message, HasSubstr(s));
  }
}

// --- Session files --------------------------------------------------------

TEST(SessionFile, ChunksAndWideSamplesArriveInOrder) {
  // Two chunks of 2-byte samples; the chunks are stored out of order in the
  // zip, as nothing says they must not be.
  std::string first;
  // The first chunk holds the values 0 to 299 and the second 300 to 499, low byte first. Both
  // chunks pass 255, so a reader that swapped or dropped the high byte would show up.
  std::string second;
  for (int i = 0; i < 300; ++i) {
    first.push_back(static_cast<char>(i & 0xFF));
    first.push_back(static_cast<char>(i >> 8));
  }
  for (int i = 300; i < 500; ++i) {
    second.push_back(static_cast<char>(i & 0xFF));
    second.push_back(static_cast<char>(i >> 8));
  }
  const std::string path =
      make_zip("wide.sr", {{"version", "2"},
                           {"logic-1-2", second},
                           {"metadata", metadata("total probes=10\nsamplerate=1 GHz\n"
                                                 "unitsize=2\nprobe10=lclk\n")},
                           {"logic-1-1", first}});
  Collect sink;
  RecordingError error;
  ASSERT_TRUE(read_recording(path, {}, sink, error)) << error.where << ": " << error.message;
  EXPECT_EQ(sink.info.samplerate_hz, 1'000'000'000u);
  EXPECT_EQ(sink.info.unitsize, 2u);
  ASSERT_EQ(sink.info.channels.size(), 10u);
  // Probes are numbered from 1 and channels from 0, so probe10 is channel 9. It lies in the second
  // byte, which needs the unit size of 2.
  EXPECT_EQ(sink.info.channels[9], "lclk");
  ASSERT_EQ(sink.values.size(), 500u);
  // Every sample was written with its own index as its value, so the first lost, repeated or
  // misplaced one is named by `i`.
  for (std::uint64_t i = 0; i < 500; ++i) ASSERT_EQ(sink.values[i], i) << i;
}

TEST(SessionFile, MetadataFormsSigrokWrites) {
  struct Case {
    std::string keys;
    std::uint64_t rate;
  };
  // Blanks around the equals sign, decimal fractions, CRLF line ends and comment lines are all
  // accepted, and a rate without a unit is in hertz. In the third row only the first two lines end
  // in CRLF, so both kinds of line end occur in one entry.
  const std::vector<Case> cases = {
      {"samplerate=24 MHz\nunitsize=1\n" + kEightProbes, 24'000'000},
      {"samplerate = 500 kHz\nunitsize = 1\n" + kEightProbes, 500'000},
      {"samplerate=1.5 MHz\r\nunitsize=1\r\n" + kEightProbes, 1'500'000},
      {"; a comment\nsamplerate=12345\nunitsize=1\n" + kEightProbes, 12'345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.substr(0, 24));
    SessionFacts facts;
    RecordingError error;
    // The parser is called directly, without a zip around the text. The "m" is the place it would
    // name in an error.
    ASSERT_TRUE(parse_session_metadata(metadata(c.keys), "m", facts, error)) << error.message;
    EXPECT_EQ(facts.samplerate_hz, c.rate);
    EXPECT_EQ(facts.channels[4], "lclk");
  }
}

// Each row breaks one thing in an otherwise sound file, then checks where the error is placed and
// what it says. The common parts have to stay valid, or a row would be refused for another reason
// than the one it names.
TEST(SessionFile, RefusedBeforeLibsigrokReadsIt) {
  const std::string good_meta = metadata("samplerate=24 MHz\nunitsize=1\n" + kEightProbes);
  const std::string samples(64, '\x10');
  const std::string real = read_file(kData + "/flash-programmer-id.sr");
  struct Case {
    std::string name;
    std::string path;
    std::string where;
    std::string said;
  };
  std::vector<Case> cases;
  // The case name is also the file name, so names must be unique: all archives are written before
  // the first one is read. `where` is compared as a substring, which leaves out the temporary
  // directory.
  auto zip_case = [&](const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& where, const std::string& said) {
    cases.push_back({name, make_zip(name + ".sr", entries), where, said});
  };
  {
    const std::string path = temp_path("truncated.sr");
    // A zip keeps its central directory at the end, so the first half of a sound archive has lost
    // it.
    write_file(path, std::string_view(real).substr(0, real.size() / 2));
    cases.push_back({"truncated", path, path, "is not a sound zip archive"});
    const std::string garbage = temp_path("garbage.sr");
    // The text starts with the signature of a zip entry, so looking at the first bytes alone would
    // not be enough to reject it.
    write_file(garbage, "PK\x03\x04 this is no zip at all");
    cases.push_back({"garbage", garbage, garbage, "is not a sound zip archive"});
  }
  zip_case(
      "missing-chunk",
      {{"version", "2"}, {"metadata", good_meta}, {"logic-1-1", samples}, {"logic-1-3", samples}},
      "missing-chunk.sr", "misses the chunk `logic-1-2`: `logic-1-3` follows `logic-1-1`");
  zip_case("no-chunk", {{"version", "2"}, {"metadata", good_meta}}, "no-chunk.sr",
           "has no `logic-1-1` entry");
  // Version 1 keeps its samples in one entry, `logic-1`, while version 2 numbers its chunks from
  // `logic-1-1`. The same chunk that suits version 2 is therefore refused here.
  zip_case("v1-no-entry", {{"version", "1"}, {"metadata", good_meta}, {"logic-1-1", samples}},
           "v1-no-entry.sr", "has no `logic-1` entry");
  zip_case("no-version", {{"metadata", good_meta}, {"logic-1-1", samples}}, "no-version.sr",
           "has no `version` entry");
  zip_case("version-3", {{"version", "3"}, {"metadata", good_meta}, {"logic-1-1", samples}},
           "entry version", "session files are version 1 or 2");
  zip_case("no-metadata", {{"version", "2"}, {"logic-1-1", samples}}, "no-metadata.sr",
           "has no `metadata` entry");
  zip_case("garbled",
           {{"version", "2"}, {"metadata", "[device 1]\n\x01\x7f\xfe\xff"}, {"logic-1-1", samples}},
           "entry metadata line 2", "control character");
  zip_case(
      "no-equals",
      {{"version", "2"}, {"metadata", good_meta + "samplerate 24 MHz\n"}, {"logic-1-1", samples}},
      "entry metadata line 17", "is not KEY=VALUE");
  zip_case("twice",
           {{"version", "2"}, {"metadata", good_meta + "unitsize=1\n"}, {"logic-1-1", samples}},
           "entry metadata line 17", "\"unitsize\" appears twice");
  zip_case("no-device", {{"version", "2"}, {"metadata", "[global]\n"}, {"logic-1-1", samples}},
           "entry metadata", "has no [device 1] section");
  for (const char* unitsize : {"0", "9", "one"}) {
    zip_case(std::string("unitsize-") + unitsize,
             {{"version", "2"},
              {"metadata", metadata("samplerate=24 MHz\n" + kEightProbes + "unitsize=" + unitsize)},
              {"logic-1-1", samples}},
             "entry metadata line 16",
             std::string("unitsize \"") + unitsize + "\" is not 1 to 8 bytes");
  }
  // A rate must come to a whole number of hertz above zero. "1.5 MHz" is accepted in the test
  // above because it is 1,500,000 Hz, while "1.5 Hz" is refused here.
  for (const char* rate : {"0", "0 Hz", "0.0 MHz", "fast", "1.5 Hz", "-1 MHz"}) {
    zip_case(std::string("rate-") + rate,
             {{"version", "2"},
              {"metadata",
               metadata(std::string("samplerate=") + rate + "\nunitsize=1\n" + kEightProbes)},
              {"logic-1-1", samples}},
             "entry metadata line 6",
             std::string("samplerate \"") + rate + "\" is not a rate above 0 Hz");
  }
  // One byte holds eight channels, so with a unitsize of 1 a ninth probe has no bit to sit in.
  zip_case("probes",
           {{"version", "2"},
            {"metadata", metadata("samplerate=1 MHz\nunitsize=1\ntotal probes=9\n")},
            {"logic-1-1", samples}},
           "entry metadata line 8", "total probes \"9\" is not 1 to 8");
  zip_case("probe-beyond",
           {{"version", "2"},
            {"metadata", metadata("samplerate=1 MHz\nunitsize=1\ntotal probes=2\nprobe3=x\n")},
            {"logic-1-1", samples}},
           "entry metadata line 9", "\"probe3\" is not a probe of the 2");
  // 63 bytes make 31 samples of 2 bytes with one byte left over. The metadata is sound here, so
  // the error names the chunk.
  zip_case("partial-sample",
           {{"version", "2"},
            {"metadata", metadata("samplerate=1 MHz\nunitsize=2\n" + kEightProbes)},
            {"logic-1-1", std::string(63, '\0')}},
           "entry logic-1-1", "holds 63 bytes, not whole samples of 2 bytes");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect sink;
    RecordingError error;
    RecordingOptions options;
    // The format is fixed, so even the damaged files go to the session reader and are not turned
    // away by the detection of the format.
    options.format = RecordingFormat::Session;
    EXPECT_FALSE(read_recording(c.path, options, sink, error));
    EXPECT_THAT(error.where, HasSubstr(c.where));
    EXPECT_THAT(error.message, HasSubstr(c.said));
    EXPECT_EQ(sink.begun, 0) << "refused before any sample";
  }
}

TEST(SessionFile, DamagedSamplesBehindASoundDirectory) {
  // The directory and the small entries are whole; the deflated samples of
  // the long capture are overwritten in the middle.
  std::string bytes = read_file(kData + "/flash-programmer.sr");
  // The overwritten 4,096 bytes lie in the middle of the file, far from the directory at its end,
  // so checks of the archive's structure pass and the damage shows only when the samples are
  // inflated.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; ++i) bytes[i] = '\x5A';
  const std::string path = temp_path("damaged.sr");
  write_file(path, bytes);
  Collect sink(0);
  RecordingError error;
  EXPECT_FALSE(read_recording(path, {}, sink, error));
  EXPECT_EQ(error.where, path);
  EXPECT_THAT(error.message, HasSubstr("libsigrok"));
  // The reader may already have delivered samples by the time it fails. A sink must not take what
  // it got for a whole recording unless `end` was called.
  EXPECT_FALSE(sink.ended);
}

// --- VCD ------------------------------------------------------------------

bool read_vcd_text(const std::string& text, Collect& sink, RecordingError& error,
                   std::string_view mapping = "") {
  // The source gets a pointer and a length, so the text may contain zero bytes. "t.vcd" is the
  // name that appears at the start of `error.where`.
  ByteSource in({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "t.vcd");
  return read_vcd(in, mapping, sink, error);
}

// The variables take 1, 1, 4 and 8 bits, 14 in all, so a sample needs two bytes. They are declared
// in nested scopes, yet the channel names expected below carry no scope.
const std::string kVcdHeader =
    "$date today $end\n$version a simulator $end\n$timescale 10ns $end\n"
    "$scope module top $end\n$var wire 1 ! lclk $end\n$var wire 1 \" lframe_n $end\n"
    "$scope module bus $end\n$var wire 4 # lad [3:0] $end\n$upscope $end\n"
    "$var reg 8 $a other[7:0] $end\n$upscope $end\n$enddefinitions $end\n";

TEST(Vcd, ChangesBecomeSamplesAtTheTimescale) {
  // Samples are the values after each time's changes; the stretch before
  // the first time takes its values, and the last time holds one sample.
  const std::string text = kVcdHeader +
                           "#3\n$dumpvars\n0!\n1\"\nb1010 #\nbx $a\n$end\n"
                           "#5\n1!\nb1 #\n#5\n0\"\n#7\n0!\nz#\n";
  Collect sink;
  RecordingError error;
  // x on a channel that is no LPC signal reads 0; lad as a 4-bit vector
  // has a scalar change here, which is refused below, so map it out.
  const std::string ok = kVcdHeader +
                         "#3\n$dumpvars\n0!\n1\"\nb1010 #\nbx $a\n$end\n"
                         "#5\n1!\nb1 #\n#5\n0\"\n#7\n0!\nbz #\n";
  ASSERT_TRUE(read_vcd_text(ok, sink, error)) << error.where << ": " << error.message;
  EXPECT_EQ(sink.info.samplerate_hz, 100'000'000u);
  EXPECT_EQ(sink.info.unitsize, 2u);
  EXPECT_EQ(sink.info.channels,
            (std::vector<std::string>{"lclk", "lframe_n", "lad[0]", "lad[1]", "lad[2]", "lad[3]",
                                      "other[0]", "other[1]", "other[2]", "other[3]", "other[4]",
                                      "other[5]", "other[6]", "other[7]"}));
  // Channels fill the word from bit 0 in the order of declaration: lclk, lframe_n, then lad[0] to
  // lad[3]. The left group of digits is `other`, which was given x and reads 0. The value `b1` is
  // shorter than the vector and is filled with zeros to 0001.
  const std::uint64_t at3 = 0b0000000'101010;  // lclk 0, lframe 1, lad 1010
  const std::uint64_t at5 = 0b0000000'000101;  // lclk 1, lframe 0, lad 0001
  const std::uint64_t at7 = 0b0000000'111100;  // lclk 0, lad floating: 1111
  // Times 0 to 4 give five samples of `at3`, times 5 and 6 give two of `at5`, and time 7 gives
  // one. The second #5 adds its change to the same moment, so the state between the two never
  // appears.
  EXPECT_EQ(sink.values, (std::vector<std::uint64_t>{at3, at3, at3, at3, at3, at5, at5, at7}));
  EXPECT_TRUE(sink.ended);

  // This text differs only in its last line, where `z#` gives a single bit to the 4-bit vector.
  // Its vector form `bz #` was accepted above.
  Collect refused;
  EXPECT_FALSE(read_vcd_text(text, refused, error));
  EXPECT_THAT(error.message, HasSubstr("identifier # is 4 bits wide, given a single bit"));
}

// The rate is one sample per unit of the timescale: 10 fs gives 100,000,000,000,000 Hz and 1 s
// gives 1 Hz. The text also shows that line breaks are not needed and that a VCD without the full
// set of LPC signals can still be read.
TEST(Vcd, TimescalesGiveTheSampleRate) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"1ps", 1'000'000'000'000},
                                                                    {"1 ns", 1'000'000'000},
                                                                    {"100 us", 10'000},
                                                                    {"10fs", 100'000'000'000'000},
                                                                    {"1 s", 1}};
  for (const auto& [scale, rate] : cases) {
    SCOPED_TRACE(scale);
    Collect sink;
    RecordingError error;
    ASSERT_TRUE(read_vcd_text("$timescale " + scale +
                                  " $end $var wire 1 ! clk $end "
                                  "$enddefinitions $end #0 1! #1000000000000 0!",
                              sink, error))
        << error.message;
    EXPECT_EQ(sink.info.samplerate_hz, rate);
    // Times 0 to 1,000,000,000,000 are both included, hence the final 1. The sink stores at most
    // 4,194,304 of these values and only counts the rest.
    EXPECT_EQ(sink.count, 1'000'000'000'001u) << "a long stretch costs one repeat";
  }
}

TEST(Vcd, MoreThan64BitsKeepsTheLpcSignals) {
  // Forty variables of 2 bits and the six LPC bits make 86, more than a 64-bit sample can hold.
  // The noise is then left out of the channel list, and its value changes, such as the one for w3,
  // are read without effect.
  std::string text = "$timescale 1ns $end\n$scope module tb $end\n";
  for (int i = 0; i < 40; ++i)
    text += "$var wire 2 w" + std::to_string(i) + " noise" + std::to_string(i) + " $end\n";
  text += "$var wire 1 C lclk $end\n$var wire 1 F lframe $end\n$var wire 4 L lad $end\n";
  text += "$upscope $end\n$enddefinitions $end\n#0\n0C\n1F\nb1111 L\nb11 w3\n#1\n1C\nb0 L\n";
  Collect sink;
  RecordingError error;
  ASSERT_TRUE(read_vcd_text(text, sink, error)) << error.message;
  EXPECT_EQ(sink.info.channels,
            (std::vector<std::string>{"lclk", "lframe", "lad[0]", "lad[1]", "lad[2]", "lad[3]"}));
  // From bit 0 upwards the bits are lclk, lframe and lad. The first sample has lclk low and the
  // rest high; in the second lclk is high, lframe keeps its 1 without a new change, and lad is 0.
  EXPECT_EQ(sink.values, (std::vector<std::uint64_t>{0b111110, 0b000011}));
}

TEST(Vcd, RefusalsNameTheLine) {
  const std::string vars =
      "$timescale 1ns $end\n$var wire 1 ! lclk $end\n"
      "$var wire 1 \" lframe $end\n$var wire 4 # lad $end\n"
      "$enddefinitions $end\n";  // lines 1-5
  struct Case {
    std::string name;
    std::string text;
    std::string where;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"backwards", vars + "#10\n1!\n#9\n0!\n", "line 8", "time #9 goes back from #10"},
      {"declared twice", "$timescale 1ns $end\n$var wire 1 ! lclk $end\n$var wire 1 % lclk $end\n",
       "line 3", "$var lclk is declared twice (first on line 2)"},
      {"x on lclk", vars + "#0\nx!\n", "line 7", "LCLK (lclk, identifier !) is x at time 0"},
      {"z on lclk", vars + "#0\n0!\n#4\nZ!\n", "line 9", "is Z at time 4"},
      {"x on lad", vars + "#0\nb1x00 #\n", "line 7", "lad[2] (identifier #) is x"},
      {"x on lframe", vars + "#0\nX\"\n", "line 7", "lframe (identifier \") is X"},
      {"undeclared", vars + "#0\n1?\n", "line 7", "identifier ? was never declared"},
      {"too wide", vars + "#0\nb10000 #\n", "line 7", "is wider than #'s 4 bits"},
      {"bad value", vars + "#0\nb10 #\nq!\n", "line 8", "is not a value change or a time"},
      {"bad time", vars + "#1e3\n", "line 6", "#1e3 is not a time"},
      {"no timescale", "$var wire 1 ! lclk $end $enddefinitions $end\n", "line 1", "no $timescale"},
      {"odd timescale", "$timescale 3 ns $end\n", "line 1", "is not 1, 10 or 100"},
      {"no enddefinitions", "$timescale 1ns $end\n$var wire 1 ! lclk $end\n", "line 3",
       "without $enddefinitions"},
      {"unclosed", "$timescale 1ns $end\n$comment never closed\n", "line 2",
       "$comment has no $end"},
      {"binary", std::string("$timescale 1ns $end\n\0\0\0", 23), "line 2", "byte 0x00"},
      {"range", "$timescale 1ns $end\n$var wire 4 # lad [7:0] $end\n", "line 2",
       "does not span its size 4"},
      {"same id, other width", "$timescale 1ns $end\n$var wire 1 ! a $end\n$var wire 2 ! b $end\n",
       "line 3", "identifier ! is already a 1-bit var"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect sink;
    RecordingError error;
    EXPECT_FALSE(read_vcd_text(c.text, sink, error));
    // The place is compared as a whole, so a line number that is off by one fails.
    EXPECT_EQ(error.where, "t.vcd " + c.where);
    EXPECT_THAT(error.message, HasSubstr(c.said));
    EXPECT_FALSE(sink.ended);
  }
}

TEST(Vcd, MappingSaysWhichChannelIsTheClock) {
  // x on a channel named clk is refused only while it is taken as LCLK.
  const std::string text =
      "$timescale 1ns $end\n$var wire 1 ! clk $end\n$var wire 1 % ck $end\n"
      "$var wire 1 \" lframe $end\n$var wire 4 # lad $end\n"
      "$enddefinitions $end\n#0\nx!\n0%\n#1\n1%\n";
  Collect by_name;
  RecordingError error;
  EXPECT_FALSE(read_vcd_text(text, by_name, error));
  // With `ck` mapped as LCLK, `clk` is an ordinary channel, and the x on it reads 0.
  Collect mapped;
  EXPECT_TRUE(read_vcd_text(text, mapped, error, "lclk=ck")) << error.message;
}

// --- Raw samples, and against sigrok-cli's exports ------------------------

// Runs a shell command, its output to `path`.
bool run_to_file(const std::string& command, const std::string& path) {
  // The result is true only for exit status 0, so a missing program gives false as well. The path
  // is put between single quotes and must not contain one.
  return std::system((command + " > '" + path + "' 2>/dev/null").c_str()) == 0;
}

// The session file is the reference here, and the two exports have to give the same channels and
// values. The test needs sigrok-cli on the PATH and fails without it.
TEST(Exports, SigrokCliVcdAndBinaryReadAsTheSessionFile) {
  for (const char* file : {"pch-io-write.sr", "flash-programmer-id.sr"}) {
    SCOPED_TRACE(file);
    const std::string sr = kData + "/" + file;
    Collect session;
    RecordingError error;
    ASSERT_TRUE(read_recording(sr, {}, session, error)) << error.message;

    // sigrok-cli's VCD, at a timescale it picks: the same channels, the same values in the
    // same order, each change at its sample's time to within the rounding.
    const std::string vcd = temp_path(std::string(file) + ".vcd");
    ASSERT_TRUE(run_to_file("sigrok-cli -i '" + sr + "' -O vcd", vcd)) << "sigrok-cli";
    // A VCD may have a finer time step than the capture, which multiplies the samples. At 1 ns,
    // 200,000 samples taken at 24 MHz span about 8.3 million steps, more than the default limit of
    // 4,194,304, and changes past the limit would be lost.
    Collect from_vcd(1 << 26);
    ASSERT_TRUE(read_recording(vcd, {}, from_vcd, error)) << error.where << ": " << error.message;
    EXPECT_EQ(from_vcd.info.channels, session.info.channels);
    ASSERT_GE(from_vcd.info.samplerate_hz, session.info.samplerate_hz);
    // The two recordings have different rates and cannot be compared sample by sample. Reduced to
    // the points where the value changes, they must have the same number of entries.
    auto changes = [](const std::vector<std::uint64_t>& v) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // index, value
      for (std::size_t i = 0; i < v.size(); ++i)
        if (i == 0 || v[i] != v[i - 1]) out.emplace_back(i, v[i]);
      return out;
    };
    const auto want = changes(session.values);
    const auto got = changes(from_vcd.values);
    ASSERT_EQ(got.size(), want.size());
    // Entry 0 is the start of each recording and not a change, so the comparison of times begins
    // at 1.
    for (std::size_t k = 1; k < want.size(); ++k) {
      ASSERT_EQ(got[k].second, want[k].second) << "change " << k;
      // The index is scaled by the ratio of the rates: sample 24 at 24 MHz is 1 µs in, which is
      // index 1000 at 1 GHz. The export rounds times to its own step, so a difference of less than
      // one step is allowed.
      const double at = static_cast<double>(want[k].first) *
                        static_cast<double>(from_vcd.info.samplerate_hz) /
                        static_cast<double>(session.info.samplerate_hz);
      ASSERT_LT(std::abs(static_cast<double>(got[k].first) - at), 1.0) << "change " << k;
    }

    // sigrok-cli's raw samples, piped in on standard input.
    const std::string bin = temp_path(std::string(file) + ".bin");
    ASSERT_TRUE(run_to_file("sigrok-cli -i '" + sr + "' -O binary", bin)) << "sigrok-cli";
    // Standard input belongs to the whole process, so a copy is kept and put back after the read
    // for the tests that follow.
    const int saved = ::dup(0);
    const int fd = ::open(bin.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 0);
    ::close(fd);
    Collect raw;
    RecordingOptions options;
    options.samplerate_hz = session.info.samplerate_hz;
    options.unitsize = 1;
    // The result is stored and checked only after standard input is restored. An ASSERT at this
    // point would return from the test with the file still in its place.
    const bool ok = read_recording("-", options, raw, error);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_EQ(raw.info.source, "standard input");
    EXPECT_EQ(raw.values, session.values);
  }
}

TEST(Raw, RefusalsAndTheCutLastSample) {
  const std::string path = temp_path("cut.bin");
  // 1,001 bytes are 500 samples of 2 bytes and one byte more, so the first row fails only at the
  // end of the file. The other rows are refused for their options.
  write_file(path, std::string(1001, '\x01'));
  struct Case {
    // An absent option and a zero are different cases: zero is refused as a value, while leaving
    // out one of the two asks for both.
    std::optional<std::uint64_t> rate;
    std::optional<unsigned> unitsize;
    std::string said;
  };
  const std::vector<Case> cases = {
      {1'000'000, 2, "ends inside a sample: 1 of 2 bytes"},
      {0, 1, "a sample rate above 0"},
      {1'000'000, 0, "a unit size of 1 to 8 bytes (--unitsize), not 0"},
      {1'000'000, 9, "not 9"},
      {1'000'000, std::nullopt, "need both --samplerate and --unitsize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Collect sink;
    RecordingError error;
    RecordingOptions options;
    options.samplerate_hz = c.rate;
    options.unitsize = c.unitsize;
    EXPECT_FALSE(read_recording(path, options, sink, error));
    EXPECT_THAT(error.message, HasSubstr(c.said));
    EXPECT_THAT(error.where, HasSubstr(path));
    // The first row has 500 whole samples before the cut, so the missing `end` is what tells a
    // sink that the recording is incomplete.
    EXPECT_FALSE(sink.ended);
  }
}

// sigrok-cli -O binary opens with "META samplerate: N" when its input
// announces the rate, as a VCD does: the line is not samples, and its rate
// must be the one given.
TEST(Raw, SigrokCliMetaLineIsNotSamples) {
  const std::string samples("\x10\x30\x10\x30\x11", 5);
  const std::string path = temp_path("meta.bin");
  write_file(path, "META samplerate: 1000000\n" + samples);
  RecordingOptions options;
  options.samplerate_hz = 1'000'000;
  options.unitsize = 1;
  Collect raw;
  RecordingError error;
  ASSERT_TRUE(read_recording(path, options, raw, error)) << error.message;
  EXPECT_EQ(raw.values, (std::vector<std::uint64_t>{0x10, 0x30, 0x10, 0x30, 0x11}));

  // Only the option changes and the file stays the same. The two rates contradict each other, and
  // the reader refuses instead of choosing one.
  options.samplerate_hz = 24'000'000;
  Collect refused;
  EXPECT_FALSE(read_recording(path, options, refused, error));
  EXPECT_THAT(error.message, HasSubstr("META line says samplerate 1000000, but --samplerate is "
                                       "24000000"));

  // The line never ends, so the reader has to give up after a bounded number of bytes instead of
  // searching a whole file for a line break.
  write_file(path, "META " + std::string(300, 'x'));
  EXPECT_FALSE(read_recording(path, options, refused, error));
  EXPECT_THAT(error.message, HasSubstr("does not end within 256 bytes"));

  // As sigrok-cli writes it, from a VCD.
  const std::string vcd = temp_path("meta.vcd");
  // Channel a is bit 0 and b is bit 1, so times 0 to 3 give the values 2, 3, 0 and 1. One step of
  // 1 us is a rate of 1 MHz, which is the rate set below for the export.
  write_file(vcd,
             "$timescale 1us $end $var wire 1 ! a $end $var wire 1 \" b $end $enddefinitions $end\n"
             "#0 0! 1\" #1 1! #2 0! 0\" #3 1!\n#4\n");
  const std::string bin = temp_path("meta-sigrok.bin");
  ASSERT_TRUE(run_to_file("sigrok-cli -I vcd -i '" + vcd + "' -O binary", bin)) << "sigrok-cli";
  Collect exported;
  options.samplerate_hz = 1'000'000;
  ASSERT_TRUE(read_recording(bin, options, exported, error)) << error.message;
  Collect direct;
  ASSERT_TRUE(read_recording(vcd, {}, direct, error)) << error.message;
  // The export may stop earlier than the direct read, so only the samples it has are compared. The
  // check for at least four keeps an empty export from passing.
  EXPECT_EQ(exported.values,
            std::vector<std::uint64_t>(
                direct.values.begin(),
                direct.values.begin() + static_cast<std::ptrdiff_t>(exported.values.size())));
  EXPECT_GE(exported.values.size(), 4U);
}

TEST(Detection, FormatFromContentThenName) {
  // The extensions do not fit the contents: a session file is called .bin and a VCD .txt. Reading
  // them correctly shows that the content decides.
  const std::string sr_copy = temp_path("capture.bin");
  std::filesystem::copy_file(kData + "/pch-io-write.sr", sr_copy,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string vcd = temp_path("capture.txt");
  write_file(vcd, "\n\n$timescale 1ns $end $var wire 1 ! x $end $enddefinitions $end #0 1!\n");
  const std::string unknown = temp_path("capture.dat");
  write_file(unknown, "samples");
  const std::string empty = temp_path("empty.dat");
  write_file(empty, "");

  Collect sink;
  RecordingError error;
  EXPECT_TRUE(read_recording(sr_copy, {}, sink, error)) << error.message;
  // The sink is used again below and its count keeps growing, so the count is checked here, after
  // the first read.
  EXPECT_EQ(sink.count, 560u);
  EXPECT_TRUE(read_recording(vcd, {}, sink, error)) << error.message;
  EXPECT_EQ(sink.info.channels, std::vector<std::string>{"x"});

  EXPECT_FALSE(read_recording(unknown, {}, sink, error));
  EXPECT_THAT(error.message, HasSubstr("neither a sigrok session file (a zip) nor a VCD"));
  EXPECT_FALSE(read_recording(empty, {}, sink, error));
  EXPECT_THAT(error.message, HasSubstr("is empty"));
  EXPECT_FALSE(read_recording(temp_path("absent.sr"), {}, sink, error));
  EXPECT_THAT(error.message, HasSubstr("cannot open"));
  // Giving a rate and a unit size asks for raw samples. For a file that is recognised as a zip
  // this is refused, and its bytes are not taken as samples.
  RecordingOptions raw_options;
  raw_options.samplerate_hz = 1000;
  raw_options.unitsize = 1;
  EXPECT_FALSE(read_recording(sr_copy, raw_options, sink, error));
  EXPECT_THAT(error.message, HasSubstr("are for raw samples; this is a session file"));
  // Raw samples may start with the byte '$' (0x24: LFRAME# high, LAD 0100
  // on the programmer's wiring), and blanks before it: no VCD keyword follows.
  const std::string dollar = temp_path("dollar.bin");
  // In 0x24 bit 5 is set and bit 4 clear, and 0x34 sets bit 4 as well, so LCLK toggles on that
  // wiring. The two blanks are samples too, which makes six.
  write_file(dollar, std::string("  \x24\x34\x24\x34", 6));
  Collect raw;
  EXPECT_TRUE(read_recording(dollar, raw_options, raw, error)) << error.message;
  EXPECT_EQ(raw.count, 6u);
}

// --- A 10 GB sparse file as each format -----------------------------------

long max_rss_kb() {
  // On Linux `ru_maxrss` is in kilobytes and is the peak since the process started, so it never
  // falls. Only the difference between two calls says something about the work in between.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(SparseFile, TenGigabytesRefusedOrReadInBoundedMemory) {
  const std::string path = temp_path("sparse-10g");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way writes no data. It reads as zeros over its full length while
    // taking up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, 10'000'000'000), 0);
    ::close(fd);
  }
  RecordingError error;
  RecordingOptions as;
  as.format = RecordingFormat::Session;
  Collect session(0);
  EXPECT_FALSE(read_recording(path, as, session, error));
  EXPECT_THAT(error.message, HasSubstr("is not a sound zip archive"));

  as.format = RecordingFormat::Vcd;
  Collect vcd(0);
  EXPECT_FALSE(read_recording(path, as, vcd, error));
  // The very first byte is zero and no VCD text, so the refusal comes at offset 0 without going
  // through the file in search of a line end.
  EXPECT_EQ(error.where, path + " line 1");
  EXPECT_THAT(error.message, HasSubstr("byte 0x00 (at offset 0) is not VCD text"));

  // Raw samples are read to the end, a block at a time.
  const long before = max_rss_kb();
  // With 8 bytes a sample, 10,000,000,000 bytes give exactly 1,250,000,000 samples and no partial
  // one at the end.
  RecordingOptions raw;
  raw.samplerate_hz = 100'000'000;
  raw.unitsize = 8;
  Collect samples(0);
  EXPECT_TRUE(read_recording(path, raw, samples, error)) << error.message;
  EXPECT_EQ(samples.count, 1'250'000'000u);
  // The limit is 65,536 kB, far below the size of the file, so a reader that loaded the whole file
  // would fail here. The sink keeps no samples and adds nothing to the figure.
  EXPECT_LT(max_rss_kb() - before, 64 * 1024) << "kB of resident memory grown";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvik::lpc
