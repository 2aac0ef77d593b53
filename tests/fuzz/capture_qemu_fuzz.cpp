// The capture reader for QEMU's memory_region_ops trace lines on arbitrary bytes.
#include <cstdint>

#include "CaptureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarvik::fuzz::fuzz_capture(data, size, tarvik::capture::CaptureFormat::Qemu);
}
