/*
 * Hashes a whole buffer through the incremental hasher in one update, then writes the digest as
 * two lower-case hexadecimal digits a byte.
 */
#include "core/install/blake3_hex.h"

#include "core/common/text.h"

namespace kavro::install {

std::string blake3_hex(std::string_view bytes) {
  Blake3Hex hash;
  hash.update(bytes);
  return hash.finish();
}

std::string Blake3Hex::finish() {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher_, out, BLAKE3_OUT_LEN);
  return text::hex_lower(std::span<const std::uint8_t>(out, BLAKE3_OUT_LEN));
}

}  // namespace kavro::install
