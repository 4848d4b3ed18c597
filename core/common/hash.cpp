/*
 * Hashes the input in a single libsodium call and hands the raw digest to the shared hexadecimal
 * formatter.
 */
#include "core/common/hash.h"

#include <sodium.h>

#include "core/common/text.h"

namespace kavro {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return text::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace kavro
