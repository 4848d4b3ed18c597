/*
 * Runs one table of request kinds and addresses through navigation_policy and compares each
 * answer.
 */
#include "launcher/host/navigation.h"

#include <string>

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

TEST(NavigationPolicy, OnlyThePagesOwnOriginAndTheBlankPageAndItsOwnFilesSaved) {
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
      {kNavigation, "blob:kavro://app/0f6c1f3e-2a47-4d8e-9b51-7a3c2e9d4b10", kDownload},
      {kNavigation, "blob:https://example.com/0f6c1f3e-2a47-4d8e-9b51-7a3c2e9d4b10", kIgnore},
      {kNavigation, "blob:null/0f6c1f3e-2a47-4d8e-9b51-7a3c2e9d4b10", kIgnore},
      {kNavigation, "blob:kavro://apple/0f6c1f3e", kIgnore},
      {kNewWindow, "kavro://app/index.html", kIgnore},
      {kNewWindow, "https://example.com/", kIgnore},
      {kNewWindow, "blob:kavro://app/0f6c1f3e-2a47-4d8e-9b51-7a3c2e9d4b10", kIgnore},
      {kResponse, "kavro://app/index.html", kDefault},
  };
  for (const auto& c : kCases) {
    // A mismatch does not stop the loop, so the printed kind (0 is kNavigation) and address tell
    // which row failed.
    EXPECT_EQ(navigation_policy(c.kind, c.uri), c.answer)
        << static_cast<int>(c.kind) << " " << c.uri;
  }
}

}  // namespace
}  // namespace kavro::host
