#include "core/install/blake3_hex.h"

#include <blake3.h>

#include "core/common/text.h"

namespace kavro::install {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return text::hex_lower(std::span<const std::uint8_t>(out, BLAKE3_OUT_LEN));
}

}  // namespace kavro::install
