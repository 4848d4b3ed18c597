// SHA-256 in lower-case hexadecimal, for the manifest check and the kept NDA and notice texts.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// SHA-256 of exactly the bytes given: always 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kavro
