// The capture reader for tarvik-sim's own JSON Lines (boot --format json) on arbitrary bytes.
#include <cstdint>

#include "CaptureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarvik::fuzz::fuzz_capture(data, size, tarvik::capture::CaptureFormat::Jsonl);
}
