// The session file's checks on arbitrary bytes, taken both as a whole file
// and as its metadata entry alone: the checks are what stands between a
// crafted file and libsigrok, so they are what is fuzzed, not the library.
#include <cstdint>
#include <fstream>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "lpc/Readers.h"

namespace {

using tarvik::fuzz::property_failed;
using tarvik::fuzz::require;
using tarvik::fuzz::scratch_path;
using namespace tarvik::lpc;

void require_facts(const SessionFacts& f) {
  require(f.version == 1 || f.version == 2, "a passed file is version 1 or 2");
  require(f.unitsize >= 1 && f.unitsize <= 8, "a passed unitsize is 1 to 8");
  require(f.samplerate_hz > 0, "a passed sample rate is above 0");
  require(!f.channels.empty() && f.channels.size() <= f.unitsize * 8,
          "a passed file has 1 to unitsize*8 probes");
}

void require_error(const RecordingError& e, const std::string& name) {
  require(!e.message.empty(), "a refusal says why");
  require(e.where.starts_with(name), "a refusal names the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    SessionFacts facts;
    RecordingError error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (parse_session_metadata(text, "metadata", facts, error)) {
      require(facts.unitsize >= 1 && facts.unitsize <= 8 && facts.samplerate_hz > 0 &&
                  facts.chunks.size() == 1,
              "passed metadata has a unitsize, a sample rate and a capture file");
    } else {
      require_error(error, "metadata");
    }
  }

  SessionFacts facts;
  RecordingError error;
  if (!check_session(std::span(data, size), "fuzz.sr", facts, error)) {
    require_error(error, "fuzz.sr");
    return 0;
  }
  require_facts(facts);
  require(facts.sample_bytes % facts.unitsize == 0, "passed chunks hold whole samples");

  // The same bytes from a file, as libsigrok would be given them.
  const std::string& path = scratch_path("lpc-session");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) property_failed("cannot write the scratch file " + path);
  }
  SessionFacts again;
  require(check_session(path, again, error), "a file passes from disk as from memory");
  require(again.chunks == facts.chunks && again.sample_bytes == facts.sample_bytes,
          "a file reads the same from disk as from memory");
  return 0;
}
