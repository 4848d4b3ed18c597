#include "core/url/percent_encode.h"

#include "core/common/text.h"

namespace kavro::url {
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const bool escape = input[i] == '%' && i + 2 < input.size();
    const int hi = escape ? text::hex_digit_value(input[i + 1]) : -1;
    const int lo = hi >= 0 ? text::hex_digit_value(input[i + 2]) : -1;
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
