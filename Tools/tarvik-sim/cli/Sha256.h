// SHA-256 (FIPS 180-4), for naming the exact image a build boots.
#ifndef TARVIK_CLI_SHA256_H_
#define TARVIK_CLI_SHA256_H_

#include <string>
#include <string_view>

namespace tarvik::cli {

// The digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace tarvik::cli

#endif  // TARVIK_CLI_SHA256_H_
