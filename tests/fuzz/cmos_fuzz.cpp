// The CMOS file a boot starts from (tarvik-sim boot --cmos FILE), through
// the boot command itself: a file the reader accepts boots cleanly on the
// default board, and a file it refuses ends the command with status 2 and
// the reader's own message.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "cli/Commands.h"
#include "inputs/Nvram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik;
  const std::string& path = fuzz::scratch_path("cmos");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fuzz::property_failed("cannot write the scratch file " + path);
  }
  const inputs::CmosFile expected = inputs::read_cmos_text(fuzz::as_text(data, size), path);

  cli::BootCommand command;
  command.cmos = {inputs::CmosSource::Kind::File, path};
  command.executor.kind = inputs::ExecutorKind::Native;
  command.output.trace = meaning::TraceDetail::None;
  std::ostringstream out, err;
  const int status = cli::run_boot_command(command, out, err);

  if (expected.contents) {
    if (status != inputs::kExitOk)
      fuzz::property_failed("an accepted CMOS file gave status " + std::to_string(status) + ": " +
                            err.str() + out.str());
  } else {
    fuzz::require(status == inputs::kExitUsage, "a refused CMOS file ends with status 2");
    // The tool prints control bytes escaped; its messages keep their newlines.
    const std::string message = inputs::printable(expected.error.format(), true);
    if (err.str().find(message) == std::string::npos)
      fuzz::property_failed("the boot command reports another error than the reader: " + err.str() +
                            " instead of " + message);
  }
  return 0;
}
