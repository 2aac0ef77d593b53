// The NVRAM reader on arbitrary bytes: CMOS contents or a located error,
// and what it reads survives being written and read again.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "inputs/Nvram.h"

namespace {

const std::string kFile = "fuzzed.cmos";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik;
  const inputs::CmosFile first = inputs::read_cmos_text(fuzz::as_text(data, size), kFile);
  if (!first.contents) {
    fuzz::require_input_error(first.error, kFile);
    return 0;
  }
  const std::string written = inputs::cmos_file_text(*first.contents);
  const inputs::CmosFile again = inputs::read_cmos_text(written, kFile);
  if (!again.contents)
    fuzz::property_failed("cannot read back what was written: " + again.error.format());
  fuzz::require(*again.contents == *first.contents, "read, written and read again differs");
  fuzz::require(inputs::cmos_file_text(*again.contents) == written, "writing is not stable");
  return 0;
}
