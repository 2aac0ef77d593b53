// A drawn waveform written as a logic analyzer's file: a sigrok session file
// through libzip, a VCD as an HDL simulator writes it (one time step per
// change), or raw samples.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lpc/Waveform.h"

namespace tarvik::lpc {
namespace {

// Samples per chunk of a session file: sigrok-cli's own chunks are a few MB.
constexpr std::uint64_t kChunkBytes = 4u << 20;

// "1 GHz", "24 MHz", "200 kHz" or "33 Hz", as sigrok writes a rate.
std::string rate_text(std::uint64_t hz) {
  if (hz % 1'000'000'000 == 0) return std::to_string(hz / 1'000'000'000) + " GHz";
  if (hz % 1'000'000 == 0) return std::to_string(hz / 1'000'000) + " MHz";
  if (hz % 1'000 == 0) return std::to_string(hz / 1'000) + " kHz";
  return std::to_string(hz) + " Hz";
}

// One chunk's samples, drawn as libzip reads the entry. Entries are written
// in order when the archive closes, so the chunks pull the waveform's
// samples one after another and nothing is held but libzip's buffers.
struct ChunkSource {
  Waveform* wave = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t done = 0;
  std::vector<std::uint8_t> carry;  // drawn past a read's end, for the next
  std::size_t carry_head = 0;
  zip_error_t error{};
};

zip_int64_t chunk_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<ChunkSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->done = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const unsigned unit = src->wave->options().unitsize;
      auto* out = static_cast<std::uint8_t*>(data);
      std::uint64_t want = std::min<std::uint64_t>(len, src->bytes - src->done);
      std::uint64_t got = 0;
      // Whole samples straight in; a sample split by the read's end goes
      // through `carry`.
      while (got < want) {
        if (src->carry_head < src->carry.size()) {
          const std::uint64_t n =
              std::min<std::uint64_t>(want - got, src->carry.size() - src->carry_head);
          std::memcpy(out + got, src->carry.data() + src->carry_head, n);
          src->carry_head += n;
          got += n;
          continue;
        }
        const std::uint64_t whole = (want - got) / unit;
        if (whole > 0) {
          const std::size_t n = src->wave->fill(out + got, whole);
          got += n * unit;
          if (n < whole) break;
          continue;
        }
        src->carry.assign(unit, 0);
        src->carry_head = 0;
        if (src->wave->fill(src->carry.data(), 1) == 0) break;
      }
      src->done += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = src->bytes;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

bool add_text(zip_t* z, const char* name, const std::string& text, std::string& error) {
  // libzip copies nothing: the text must outlive zip_close, so it is
  // handed over with freep set.
  void* copy = std::malloc(text.size());
  if (copy == nullptr) {
    error = "out of memory";
    return false;
  }
  std::copy(text.begin(), text.end(), static_cast<char*>(copy));
  zip_source_t* src = zip_source_buffer(z, copy, text.size(), 1);
  if (src == nullptr || zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) < 0) {
    if (src != nullptr) zip_source_free(src);
    error = std::string("adding ") + name + ": " + zip_strerror(z);
    return false;
  }
  return true;
}

// A buffered writer for text and raw output.
class Output {
 public:
  bool open(const std::string& path, std::string& error) {
    if (path == "-") {
      file_ = stdout;
    } else {
      file_ = std::fopen(path.c_str(), "wb");
      owned_ = true;
    }
    if (file_ == nullptr) error = path + ": " + std::strerror(errno);
    return file_ != nullptr;
  }
  ~Output() {
    if (owned_ && file_ != nullptr) std::fclose(file_);
  }
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(std::string_view text) {
    if (buffer_.size() + text.size() > kFlushAt) flush();
    buffer_.append(text);
  }
  void put(char c) {
    if (buffer_.size() + 1 > kFlushAt) flush();
    buffer_.push_back(c);
  }
  void number(std::uint64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof(digits), v);
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  void write(const std::uint8_t* data, std::size_t n) {
    flush();
    if (std::fwrite(data, 1, n, file_) != n) failed_ = true;
  }
  bool finish(const std::string& path, std::string& error) {
    flush();
    if (std::fflush(file_) != 0) failed_ = true;
    if (owned_) {
      if (std::fclose(file_) != 0) failed_ = true;
      file_ = nullptr;
    }
    if (failed_) error = path + ": " + std::strerror(errno);
    return !failed_;
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      failed_ = true;
    buffer_.clear();
  }
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace

bool write_session(Waveform& wave, const std::string& path, std::string& error) {
  wave.rewind();
  const StreamInfo info = wave.info(path);
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    error = path + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return false;
  }
  std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
  metadata += "total probes=" + std::to_string(info.channels.size()) + "\n";
  metadata += "samplerate=" + rate_text(info.samplerate_hz) + "\ntotal analog=0\n";
  for (std::size_t i = 0; i < info.channels.size(); ++i)
    metadata += "probe" + std::to_string(i + 1) + "=" + info.channels[i] + "\n";
  metadata += "unitsize=" + std::to_string(info.unitsize) + "\n";
  if (!add_text(z.get(), "version", "2", error) || !add_text(z.get(), "metadata", metadata, error))
    return false;

  const std::uint64_t total = wave.sample_count() * info.unitsize;
  const std::uint64_t chunk = kChunkBytes - kChunkBytes % info.unitsize;
  std::uint64_t index = 1;
  for (std::uint64_t at = 0; at < total; at += chunk, ++index) {
    auto* state = new ChunkSource;
    state->wave = &wave;
    state->bytes = std::min(chunk, total - at);
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(z.get(), chunk_callback, state);
    if (src == nullptr) {
      delete state;
      error = path + ": " + zip_strerror(z.get());
      return false;
    }
    const std::string name = "logic-1-" + std::to_string(index);
    if (zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      error = path + ": " + zip_strerror(z.get());
      return false;
    }
  }
  if (zip_close(z.get()) < 0) {
    error = path + ": " + zip_strerror(z.get());
    return false;
  }
  (void)z.release();
  return true;
}

bool write_vcd(Waveform& wave, const std::string& path, const VcdOptions& options,
               std::string& error) {
  static constexpr std::uint64_t kUnits[] = {1, 1000, 1'000'000, 1'000'000'000};
  static constexpr const char* kUnitNames[] = {"ps", "ns", "us", "ms"};
  std::string timescale;
  for (std::size_t u = 0; u < 4 && timescale.empty(); ++u) {
    for (std::uint64_t m : {1, 10, 100}) {
      if (options.timescale_ps == m * kUnits[u])
        timescale = std::to_string(m) + " " + kUnitNames[u];
    }
  }
  if (timescale.empty()) {
    error = "a VCD timescale is 1, 10 or 100 of ps, ns, us or ms";
    return false;
  }
  wave.rewind();
  Output out;
  if (!out.open(path, error)) return false;
  const StreamInfo info = wave.info(path);
  const LpcSignals& bits = wave.options().bits;
  const std::string names[kSignalCount] = {info.channels[bits.lclk],   info.channels[bits.lframe],
                                           info.channels[bits.lad[0]], info.channels[bits.lad[1]],
                                           info.channels[bits.lad[2]], info.channels[bits.lad[3]]};
  // Identifiers: one printable character a signal, the vector's last.
  const char ids[kSignalCount] = {'!', '"', '#', '$', '%', '&'};
  const char lad_id = '#';
  out.put("$version tarvik lpc waveform $end\n$timescale ");
  out.put(timescale);
  out.put(" $end\n$scope module lpc $end\n");
  for (unsigned s = 0; s < (options.lad_vector ? 2u : 6u); ++s) {
    out.put("$var wire 1 ");
    out.put(ids[s]);
    out.put(' ');
    out.put(names[s]);
    out.put(" $end\n");
  }
  if (options.lad_vector) {
    out.put("$var wire 4 ");
    out.put(lad_id);
    out.put(" lad [3:0] $end\n");
  }
  out.put("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  // Before the first clock: LCLK low, LFRAME# high, LAD pulled up.
  bool level[kSignalCount] = {false, true, true, true, true, true};
  auto put_lad = [&]() {
    out.put('b');
    for (int i = 3; i >= 0; --i) out.put(level[kLad0 + i] ? '1' : '0');
    out.put(' ');
    out.put(lad_id);
    out.put('\n');
  };
  auto put_scalar = [&](unsigned s) {
    out.put(level[s] ? '1' : '0');
    out.put(ids[s]);
    out.put('\n');
  };
  put_scalar(kLclk);
  put_scalar(kLframe);
  if (options.lad_vector) {
    put_lad();
  } else {
    for (unsigned i = 0; i < 4; ++i) put_scalar(kLad0 + i);
  }
  out.put("$end\n");

  // Changes in the same time step go out together; a vector once, with the
  // step's final bits.
  Change c;
  bool have = wave.next_change(c);
  std::uint64_t last_step = 0;
  while (have) {
    const std::uint64_t step = c.t_ps / options.timescale_ps;
    // A signal that flips twice in one step is back where it began.
    bool changed[kSignalCount] = {};
    while (have && c.t_ps / options.timescale_ps == step) {
      if (level[c.signal] != c.level) {
        level[c.signal] = c.level;
        changed[c.signal] = !changed[c.signal];
      }
      have = wave.next_change(c);
    }
    bool any = false;
    bool lad_changed = false;
    for (unsigned s = 0; s < kSignalCount; ++s) {
      any = any || changed[s];
      if (s >= kLad0) lad_changed = lad_changed || changed[s];
    }
    if (!any) continue;
    if (step != 0) {
      out.put('#');
      out.number(step);
      out.put('\n');
    }
    last_step = step;
    for (unsigned s = 0; s < kSignalCount; ++s) {
      if (!changed[s]) continue;
      if (s >= kLad0 && options.lad_vector) continue;
      put_scalar(s);
    }
    if (options.lad_vector && lad_changed) put_lad();
  }
  // The recording's end, so a reader knows how long the last values held.
  const std::uint64_t end_step = wave.duration_ps() / options.timescale_ps;
  if (end_step > last_step) {
    out.put('#');
    out.number(end_step);
    out.put('\n');
  }
  return out.finish(path, error);
}

bool write_raw(Waveform& wave, const std::string& path, std::string& error) {
  wave.rewind();
  Output out;
  if (!out.open(path, error)) return false;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  const std::size_t per = buffer.size() / wave.options().unitsize;
  for (;;) {
    const std::size_t n = wave.fill(buffer.data(), per);
    if (n == 0) break;
    out.write(buffer.data(), n * wave.options().unitsize);
  }
  return out.finish(path, error);
}

}  // namespace tarvik::lpc
