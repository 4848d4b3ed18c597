/*
 * Decodes single names and values, and collects the visited pairs into a vector.
 */
#include "core/url/form_urlencoded.h"

#include <algorithm>

#include "core/common/text.h"
#include "core/url/percent_encode.h"

namespace kavro::url {

std::string form_decode(std::string_view raw) {
  std::string spaced(raw);
  // Must precede percent decoding, or the "+" that "%2B" stands for would become a space too.
  std::ranges::replace(spaced, '+', ' ');
  return text::decode_utf8_lossy(percent_decode(spaced));
}

std::vector<FormPair> parse_form_urlencoded(std::string_view query) {
  std::vector<FormPair> pairs;
  for_each_form_pair(query, [&](FormPair pair) {
    pairs.push_back(std::move(pair));
    return true;
  });
  return pairs;
}

}  // namespace kavro::url
