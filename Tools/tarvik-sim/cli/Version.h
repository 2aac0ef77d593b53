// --version: the tool's version, and which image it boots by default.
#ifndef TARVIK_CLI_VERSION_H_
#define TARVIK_CLI_VERSION_H_

#include <string>

namespace tarvik::cli {

// The version, the default image's path, and that image's size and SHA-256
// (or why it cannot be read), so that a report names the exact image.
std::string version_text();

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_VERSION_H_
