// BLAKE3 of a chunk's plain bytes, in lower-case hexadecimal: a chunk's identity.
#pragma once

#include <string>
#include <string_view>

namespace kavro::install {

// Always 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

}  // namespace kavro::install
