// BLAKE3 of a chunk's plain bytes, in lower-case hexadecimal: a chunk's identity.
#pragma once

#include <blake3.h>

#include <string>
#include <string_view>

namespace kavro::install {

// Always 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

// The same hash over bytes that come piece by piece.
class Blake3Hex {
 public:
  Blake3Hex() { blake3_hasher_init(&hasher_); }
  void update(std::string_view bytes) {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  }
  std::string finish();

 private:
  blake3_hasher hasher_;
};

}  // namespace kavro::install
