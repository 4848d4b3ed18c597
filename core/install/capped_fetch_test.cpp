/*
 * Runs the capped fetch against a loopback server and checks both the message and the failure
 * class a caller would act on. The cases cover a body at and just over the cap, refused statuses,
 * a port nobody listens on, and a cancel flag that is already set. Each test starts its own server
 * and client, so no replies carry over between them.
 */
#include "core/install/detail/capped_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/install/cancel_flag.h"
#include "core/s3/http_client.h"
#include "tests/support/loopback_server.h"

namespace kavro::install {
namespace {

using kavro::test_support::LoopbackServer;
using kavro::test_support::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

const FetchTimeouts kQuick{std::chrono::seconds(5), std::chrono::seconds(5),
                           std::chrono::seconds(5)};

TEST(FetchCapped, AcceptsExactlyTheCap) {
  LoopbackServer server;
  server.reply("/b", Reply{.body_size = 600'000});
  const auto client =
      s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000));
  auto whole = fetch_capped(client, server.url("/b"), 600'000, kQuick, nullptr);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, kavro::test_support::pattern_bytes(0, 600'000));

  // One byte less of cap turns the same body into a failure. The "writing: " prefix marks an error
  // that came from the sink, and it is final because a retry would meet the same cap.
  auto over = fetch_capped(client, server.url("/b"), 599'999, kQuick, nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "writing: the answer went over the 599999-byte cap");
  EXPECT_EQ(over.error().class_, FailureClass::kFinal);
}

TEST(FetchCapped, ClassifiesStatusesAndClientErrors) {
  LoopbackServer server;
  const auto client =
      s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000));
  struct Case {
    int status;
    FailureClass class_;
  };
  // 599 is the last status that counts as a server error; 401, 404 and 410 fall through to final.
  for (const Case c : {Case{403, FailureClass::kNewUrl}, Case{408, FailureClass::kRetry},
                       Case{429, FailureClass::kRetry}, Case{500, FailureClass::kRetry},
                       Case{503, FailureClass::kRetry}, Case{599, FailureClass::kRetry},
                       Case{404, FailureClass::kFinal}, Case{401, FailureClass::kFinal},
                       Case{410, FailureClass::kFinal}}) {
    const std::string path = "/s" + std::to_string(c.status);
    server.reply(path, Reply{.status = c.status, .body = "refused"});
    // The cap of 100 leaves room for the 7-byte body, so the status decides the failure and not
    // the cap.
    auto got = fetch_capped(client, server.url(path), 100, kQuick, nullptr);
    ASSERT_FALSE(got.has_value()) << c.status;
    EXPECT_EQ(got.error().message, "http " + std::to_string(c.status));
    EXPECT_EQ(got.error().class_, c.class_) << c.status;
  }

  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port()) + "/x";
  auto refused = fetch_capped(client, nowhere, 100, kQuick, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().class_, FailureClass::kRetry);
  // The message must not give away the address that was tried.
  EXPECT_THAT(refused.error().message, Not(HasSubstr("127.0.0.1")));
}

TEST(FetchCapped, ASetCancelFlagEndsTheBodyForGood) {
  LoopbackServer server;
  server.reply("/b", Reply{.body_size = 1000});
  const auto client =
      s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000));
  const CancelFlag cancel = new_cancel_flag();
  // Set before the fetch starts, so the first piece of the body meets it and the outcome does not
  // depend on timing.
  request_cancel(cancel);
  auto got = fetch_capped(client, server.url("/b"), 1000, kQuick, &cancel);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "writing: cancelled");
  EXPECT_EQ(got.error().class_, FailureClass::kFinal);
}

}  // namespace
}  // namespace kavro::install
