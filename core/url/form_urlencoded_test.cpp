/*
 * Checks splitting and decoding through the collecting function, then early stopping through the
 * visitor.
 */
#include "core/url/form_urlencoded.h"

#include <gtest/gtest.h>

namespace kavro::url {
namespace {

TEST(FormUrlencoded, DecodesPairsInOrder) {
  struct Case {
    std::string_view query;
    std::vector<FormPair> pairs;
  };
  // "%zz" and a cut-off "%4" stay as written, since they are not full escapes. The truncated
  // sequence E2 82 becomes one U+FFFD, not two.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"%41%2d%zz%4=%", {{"A-%zz%4", "%"}}},
      {"k=%C3%A4%FF", {{"k", "\xc3\xa4\xef\xbf\xbd"}}},
      {"k=%E2%82", {{"k", "\xef\xbf\xbd"}}},
      {"x=1&&x=2", {{"x", "1"}, {"x", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.query;
}

TEST(FormUrlencoded, VisitStopsWhenAsked) {
  std::vector<std::string> seen;
  for_each_form_pair("a=1&b=2&c=3", [&](FormPair pair) {
    seen.push_back(pair.name);
    // The pair that returns false has already been seen, so "b" is recorded and "c" is not.
    return pair.name != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kavro::url
