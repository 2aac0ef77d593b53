// The VCD and raw-sample readers on arbitrary bytes: each is read from
// memory and again from a file in blocks of a few bytes, so that every
// token and every sample straddles a read somewhere; both must agree.
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>

#include "FuzzCheck.h"
#include "lpc/Readers.h"

namespace {

using tarvik::fuzz::property_failed;
using tarvik::fuzz::require;
using tarvik::fuzz::scratch_path;
using namespace tarvik::lpc;

// What a sink saw, with the stream's promises checked as it came.
class Record : public SampleSink {
 public:
  // Stores the unit size and channel count that samples() and repeat() rely on, so it must come
  // before either of them.
  bool begin(const StreamInfo& info) override {
    require(!begun, "begin comes once");
    begun = true;
    require(info.unitsize >= 1 && info.unitsize <= 8, "unitsize is 1 to 8");
    require(info.channels.size() <= info.unitsize * 8, "channels fit the unit");
    // Nine channels need two bytes (9 > 8), while eight channels in two bytes fail. A one-byte
    // unit is exempt, so that a stream with no channels passes.
    require(info.unitsize == 1 || info.channels.size() > (info.unitsize - 1) * 8,
            "the unit is no wider than the channels need");
    require(info.samplerate_hz > 0, "a stream has a sample rate");
    unitsize = info.unitsize;
    channels = info.channels.size();
    return true;
  }
  bool samples(const std::uint8_t* data, std::size_t n) override {
    require(begun && !ended, "samples come between begin and end");
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t v = 0;
      // Builds the value with the lowest byte first: 34 12 becomes 0x1234. The widening to 64 bits
      // comes before the shift, which can reach 56.
      for (unsigned b = 0; b < unitsize; ++b) v |= std::uint64_t{data[k * unitsize + b]} << (8 * b);
      add(v, 1);
    }
    return true;
  }
  bool repeat(std::uint64_t value, std::uint64_t n) override {
    require(begun && !ended, "repeats come between begin and end");
    require(n > 0, "a repeat holds at least one sample");
    // Three channels allow values 0 to 7. Shifting a 64-bit value by 64 or more is undefined, so
    // that case is tested first.
    require(channels >= 64 || value >> channels == 0, "no bit is set past the channels");
    add(value, n);
    return true;
  }
  void end() override {
    require(begun && !ended, "end comes once, after begin");
    ended = true;
  }
  bool begun = false;
  bool ended = false;
  unsigned unitsize = 0;
  std::size_t channels = 0;
  // Runs of equal values: how the samples compare, whatever the chunking.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;

 private:
  // Extends the last run if the value is the same, so repeat(5, 3) and three single samples of 5
  // both end up as the run {5, 3}. Without this, the two readings could differ merely by where
  // blocks end.
  void add(std::uint64_t v, std::uint64_t n) {
    if (!runs.empty() && runs.back().first == v)
      runs.back().second += n;
    else
      runs.emplace_back(v, n);
  }
};

// Calls read twice, on memory and on the scratch file, which must already hold exactly these
// bytes. Both sources are named "fuzz", so that error locations can be compared as well.
template <typename Read>
void both_ways(std::span<const std::uint8_t> bytes, std::size_t block, Read read) {
  Record whole;
  RecordingError whole_error;
  ByteSource memory(bytes, "fuzz");
  const bool ok = read(memory, whole, whole_error);
  if (!ok) {
    require(!whole_error.message.empty() && whole_error.where.starts_with("fuzz"),
            "a refusal names the input and says why");
    // A refusal may come after begin and some samples, so only end is ruled out.
    require(!whole.ended, "a refused stream does not end");
  } else {
    require(whole.begun && whole.ended, "a stream read whole begins and ends");
  }

  const int fd = ::open(scratch_path("lpc-stream").c_str(), O_RDONLY);
  if (fd < 0) property_failed("cannot open the scratch file");
  Record blocks;
  RecordingError blocks_error;
  ByteSource file(fd, true, "fuzz", block);
  require(read(file, blocks, blocks_error) == ok, "reading in blocks gives the same outcome");
  // Compared after a refusal too: the samples delivered before the error must also match.
  require(blocks.runs == whole.runs, "reading in blocks gives the same samples");
  require(blocks_error.where == whole_error.where && blocks_error.message == whole_error.message,
          "reading in blocks gives the same error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the block size and the raw reader's unit size.
  const std::size_t block = 1 + data[0] % 13;
  const unsigned unitsize = 1 + (data[0] >> 4) % 8;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  {
    // Truncating removes the tail of a longer earlier input. The enclosing scope closes the
    // stream, and so flushes it, before both_ways opens the file.
    std::ofstream out(scratch_path("lpc-stream"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) property_failed("cannot write the scratch file");
  }
  both_ways(bytes, block, [](ByteSource& in, SampleSink& sink, RecordingError& error) {
    return read_vcd(in, "", sink, error);
  });
  // Raw samples are read with a rate and unit size given by the caller. Unit sizes above 1 can
  // leave an incomplete sample at the end of the input, and both readings must treat it alike.
  both_ways(bytes, block, [unitsize](ByteSource& in, SampleSink& sink, RecordingError& error) {
    return read_raw(in, 1'000'000, unitsize, sink, error);
  });
  return 0;
}
