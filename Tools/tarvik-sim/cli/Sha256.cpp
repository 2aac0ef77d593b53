// SHA-256 through Nettle, for --version.
#include "cli/Sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace tarvik::cli {

// Nettle's SHA-256, which Debian keeps (GnuTLS is built on it).
std::string sha256_hex(std::string_view data) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (const std::uint8_t byte : digest) {
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xF];
  }
  return out;
}

}  // namespace tarvik::cli
