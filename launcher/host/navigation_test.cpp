#include "launcher/host/navigation.h"

#include <string>

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

TEST(NavigationPolicy, OnlyThePagesOwnOriginAndTheBlankPage) {
  using enum PolicyKind;
  using enum PolicyAnswer;
  const struct {
    PolicyKind kind;
    std::string uri;
    PolicyAnswer answer;
  } kCases[] = {
      {kNavigation, "kavro://app/index.html", kUse},
      {kNavigation, "kavro://app/assets/index-3f2a.js?x=1#y", kUse},
      {kNavigation, "about:blank", kUse},
      {kNavigation, "about:blank#top", kIgnore},
      {kNavigation, "https://example.com/", kIgnore},
      {kNavigation, "kavro://app", kIgnore},
      {kNavigation, "kavro://apple/index.html", kIgnore},
      {kNavigation, "kavro://app.example.com/index.html", kIgnore},
      {kNavigation, "file:///etc/passwd", kIgnore},
      {kNavigation, "data:text/html,<p>hi</p>", kIgnore},
      {kNavigation, "", kIgnore},
      {kNewWindow, "kavro://app/index.html", kIgnore},
      {kNewWindow, "https://example.com/", kIgnore},
      {kResponse, "kavro://app/index.html", kDefault},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(navigation_policy(c.kind, c.uri), c.answer)
        << static_cast<int>(c.kind) << " " << c.uri;
  }
}

}  // namespace
}  // namespace kavro::host
