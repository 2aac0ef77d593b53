// The readers behind read_recording, one per format, and the checks a
// session file passes before libsigrok is given it. They are apart so that
// the tests and the fuzz targets can hold each one on its own.
#ifndef TARVIK_LPC_READERS_H_
#define TARVIK_LPC_READERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lpc/Recording.h"
#include "lpc/Samples.h"

namespace tarvik::lpc {

// Bytes read in large blocks from a file descriptor (a file or a pipe) or
// taken from memory. The buffer holds what has been read and not yet
// consumed, so a token that straddles two reads is whole after refill().
class ByteSource {
 public:
  // Takes ownership of `fd` when `owned`. `block` is how much one read
  // asks for.
  ByteSource(int fd, bool owned, std::string name, std::size_t block = std::size_t{1} << 20);
  explicit ByteSource(std::span<const std::uint8_t> bytes, std::string name = "memory");
  // Reads through `read`, which fills up to `size` bytes, sets `got` (0 at
  // the end) and returns false with `error` set when it fails: a stream that
  // another layer decompresses, or one whose first bytes were read already.
  using ReadFunction = std::function<bool(std::uint8_t* into, std::size_t size, std::size_t& got,
                                          std::string& error)>;
  ByteSource(ReadFunction read, std::string name, std::size_t block = std::size_t{1} << 20);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  [[nodiscard]] const std::uint8_t* data() const { return data_ + begin_; }
  [[nodiscard]] std::size_t size() const { return end_ - begin_; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n) {
    begin_ += n;
    offset_ += n;
  }
  // Reads more after what is held. False when nothing more came: the end,
  // or a read error (then error() says which).
  bool refill();
  // The offset in the stream of data()[0].
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::vector<std::uint8_t> buffer_;
  const std::uint8_t* data_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  int fd_ = -1;
  bool owned_ = false;
  ReadFunction read_;
  bool eof_ = false;
  std::string error_;
  std::string name_;
};

// Raw samples, `unitsize` bytes each, no header: what `sigrok-cli -O binary`
// writes. The channels are named by their bit, "0" upwards.
bool read_raw(ByteSource& in, std::uint64_t samplerate_hz, unsigned unitsize, SampleSink& sink,
              RecordingError& error);

// A VCD (IEEE 1364-2005, section 18), change by change: one sample per unit
// of its timescale, sample N holding the values after the changes at time
// N. `mapping` (as for find_lpc_signals) tells which channels carry LCLK,
// on which x or z is refused, and LFRAME# and LAD, on which x is refused;
// z on them reads 1, as the bus's pull-ups make it.
bool read_vcd(ByteSource& in, std::string_view mapping, SampleSink& sink, RecordingError& error);

// What a sigrok session file's own entries say, checked.
struct SessionFacts {
  int version = 0;  // 1: one `logic-1` entry; 2: `logic-1-1`, `logic-1-2`, ...
  std::uint64_t samplerate_hz = 0;
  unsigned unitsize = 0;
  std::vector<std::string> channels;  // by bit, "" for a probe with no name
  std::vector<std::string> chunks;    // the sample entries in order
  std::uint64_t sample_bytes = 0;     // their inflated size, all together
};

// Checks the zip structure (its directory, every entry's method, no
// encryption), `version`, the metadata (an INI file: its syntax, unitsize,
// samplerate, probes) and that the sample entries are all there and hold
// whole samples. False with `error` set naming the entry and line.
bool check_session(const std::string& path, SessionFacts& facts, RecordingError& error);
// The same on a zip archive held in memory.
bool check_session(std::span<const std::uint8_t> bytes, const std::string& name,
                   SessionFacts& facts, RecordingError& error);

// The session file's metadata entry alone.
bool parse_session_metadata(std::string_view text, const std::string& where, SessionFacts& facts,
                            RecordingError& error);

// Feeds a checked session file's samples through libsigrok (loaded on first
// use), comparing what it hands over with what the file's directory said.
bool read_session_with_libsigrok(const std::string& path, const SessionFacts& facts,
                                 SampleSink& sink, RecordingError& error);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_READERS_H_
