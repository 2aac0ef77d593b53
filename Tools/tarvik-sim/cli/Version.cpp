// --version: the tool's version, and which image it boots by default.
#include "cli/Version.h"

#include "cli/Sha256.h"
#include "inputs/Files.h"

namespace tarvik::cli {

std::string version_text() {
  std::string text = "tarvik-sim " TARVIK_VERSION "\ndefault image  " TARVIK_IMAGE_PATH "\n";
  auto image = inputs::read_input_file(TARVIK_IMAGE_PATH, inputs::kImageFileCap);
  if (!image) return text + "  " + image.error.what;
  return text + "  " + std::to_string(image.value->size()) + " bytes, SHA-256 " +
         sha256_hex(*image.value);
}

}  // namespace tarvik::cli
