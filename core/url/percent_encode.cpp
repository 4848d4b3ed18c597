#include "core/url/percent_encode.h"

namespace kavro::url {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const bool escape = input[i] == '%' && i + 2 < input.size();
    const int hi = escape ? hex_digit(input[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(input[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(input[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace kavro::url
