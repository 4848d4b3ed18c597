/*
 * Pins the policy text and the built-in values, with separate expectations for loopback-only
 * builds.
 */
#include "launcher/host/settings.h"

#include <array>

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

TEST(Settings, ContentSecurityPolicyHasFiveDirectivesInOrder) {
  // Two origins show the space between entries as well as the one after 'self'.
  const std::array<std::string_view, 2> origins{"kavro://app", "http://127.0.0.1:4000"};
  EXPECT_EQ(content_security_policy(origins),
            "default-src 'self' kavro://app http://127.0.0.1:4000; "
            "connect-src 'self' kavro://app http://127.0.0.1:4000; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
}

TEST(Settings, BuiltInValues) {
  EXPECT_EQ(kMainWindow.width, 1000);
  EXPECT_EQ(kMainWindow.height, 680);
  EXPECT_EQ(kMainWindow.min_width, 820);
  EXPECT_EQ(kMainWindow.min_height, 560);
  EXPECT_FALSE(kMainWindow.decorated);
  // Only the lengths of the keys are checked, because their values come from the build.
  EXPECT_EQ(release_public_key_hex().size(), 64u);
  EXPECT_EQ(update_public_key().size(), 152u);
#ifdef KAVRO_LOOPBACK_ONLY
  // Nothing that a test or the demo does by default reaches past this machine.
  EXPECT_EQ(default_broker_url(), "http://127.0.0.1:9");
  EXPECT_EQ(update_host(), "");
#else
  // Other builds choose their own addresses, so only the https scheme and the presence of a host
  // are required.
  EXPECT_TRUE(default_broker_url().starts_with("https://"));
  EXPECT_FALSE(update_host().empty());
#endif
}

}  // namespace
}  // namespace kavro::host
