/*
 * Runs the ticket-based broker calls over real HTTP against a loopback server with canned replies,
 * then compares the result and, where it matters, the recorded request. HttpCampaignDirectory
 * sends a lookup only for a code that remember_ticket has been given, so tests that expect a
 * request call that first. The calls differ in how they fail: lookup gives an empty optional
 * without a reason, while consent_texts and the two consent posts give an error string.
 */
#include "launcher/broker/campaign_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "launcher/broker/code_calls.h"
#include "tests/support/loopback_server.h"

namespace kavro::broker {
namespace {

using kavro::test_support::LoopbackServer;
using kavro::test_support::Reply;
using ::testing::HasSubstr;

constexpr std::string_view kHash = "5f2b0c3e2a1d";

// One body served to both calls, with the answer expected from each. lookup gives none without a
// usable project and branch, while consent_texts looks only at the two text objects.
struct TextsCase {
  std::string_view name;
  std::string body;
  std::optional<CampaignInfo> lookup;                // what lookup answers
  std::expected<ConsentTexts, std::string> consent;  // what consent_texts answers
};

TEST(CampaignTexts, LookupSwallowsWhatConsentTextsReports) {
  // The text ends in a newline, so an exact match also shows that nothing is trimmed on the way.
  const NdaText nda{"Keep quiet.\n", "v2"};
  const PrivacyNoticeText notice{"We collect crash reports.", "n1"};
  const auto none = std::nullopt;
  const TextsCase cases[] = {
      {"full answer",
       R"({"campaign_name":"Demo","project_id":"p","branch":"main",)"
       R"("nda":{"text":"Keep quiet.\n","version":"v2"},)"
       R"("privacy_notice":{"version":"n1","text":"We collect crash reports.","x":1}})",
       CampaignInfo{"Demo", "p", "main", nda, notice}, ConsentTexts{nda, notice}},
      {"nda null, notice absent",
       R"({"campaign_name":"Demo","project_id":"p","branch":"b",)"
       R"("nda":null})",
       CampaignInfo{"Demo", "p", "b", none, none}, ConsentTexts{}},
      {"no campaign name", R"({"project_id":"p","branch":"b"})",
       CampaignInfo{"", "p", "b", none, none}, ConsentTexts{}},
      {"campaign name a number", R"({"campaign_name":5,"project_id":"p","branch":"b"})",
       CampaignInfo{"", "p", "b", none, none}, ConsentTexts{}},
      {"no project: consent does not care", R"({"branch":"b"})", none, ConsentTexts{}},
      {"branch a number", R"({"project_id":"p","branch":1})", none, ConsentTexts{}},
      {"not an object", R"(["p","b"])", none, ConsentTexts{}},
      {"nda without version", R"({"project_id":"p","branch":"b","nda":{"text":"t"}})", none,
       std::unexpected("the broker's NDA had no version")},
      {"nda text a number", R"({"project_id":"p","branch":"b","nda":{"text":1,"version":"v"}})",
       none, std::unexpected("the broker's NDA had no text")},
      {"nda a string", R"({"project_id":"p","branch":"b","nda":"t"})", none,
       std::unexpected("the broker's NDA had no text")},
      {"notice without text", R"({"project_id":"p","branch":"b","privacy_notice":{"version":"v"}})",
       none, std::unexpected("the broker's privacy notice had no text")},
      {"notice version null",
       R"({"project_id":"p","branch":"b","privacy_notice":{"text":"t","version":null}})", none,
       std::unexpected("the broker's privacy notice had no version")},
      {"the nda is checked first", R"({"privacy_notice":{},"nda":{"text":"t"}})", none,
       std::unexpected("the broker's NDA had no version")},
  };
  for (const TextsCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.reply("/v1/builds/nda", Reply{.body = c.body});
    // The base ends in "/" here and is bare in other tests; both forms have to reach the same
    // path.
    HttpCampaignDirectory directory(server.url("/"), new_broker_client());
    directory.remember_ticket("CODE-1", "ticket-1");
    // A malformed text object makes lookup give none even when project and branch are fine. The
    // reason can be seen only through consent_texts below.
    EXPECT_EQ(directory.lookup("CODE-1"), c.lookup);
    EXPECT_EQ(consent_texts(new_broker_client(), server.url("/"), "ticket-1"), c.consent);
  }
}

TEST(CampaignLookup, AsksOnlyWithARememberedTicketAndTheLatestOne) {
  LoopbackServer server;
  server.reply("/v1/builds/nda", Reply{.body = R"({"project_id":"p","branch":"b"})"});
  HttpCampaignDirectory directory(server.url(""), new_broker_client());
  // Without a ticket no request may leave at all, so the server's record is checked as well as the
  // answer.
  EXPECT_EQ(directory.lookup("CODE-1"), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  directory.remember_ticket("CODE-1", "first");
  // Replaces "first" for the same code, as the Authorization header checked below shows.
  directory.remember_ticket("CODE-1", "second");
  directory.remember_ticket("code-1", "other");  // codes are told apart exactly
  ASSERT_TRUE(directory.lookup("CODE-1"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer second");
}

TEST(CampaignLookup, AnyRequestFailureGivesNoAnswer) {
  // A refusal, a server error and a 200 that is no JSON all end as nullopt, so a caller of lookup
  // cannot tell them apart.
  for (const Reply& reply : {Reply{.status = 403, .body = "campaign_closed"},
                             Reply{.status = 500, .body = "{}"}, Reply{.body = "<html>"}}) {
    LoopbackServer server;
    server.reply("/v1/builds/nda", reply);
    HttpCampaignDirectory directory(server.url(""), new_broker_client());
    directory.remember_ticket("C", "t");
    EXPECT_EQ(directory.lookup("C"), std::nullopt);
  }
}

TEST(CampaignLookup, TicketsMayBeRememberedFromManyThreads) {
  LoopbackServer server;
  server.reply("/v1/builds/nda", Reply{.body = R"({"project_id":"p","branch":"b"})"});
  HttpCampaignDirectory directory(server.url(""), new_broker_client());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&directory, t] {
      for (int i = 0; i < 200; ++i) {
        directory.remember_ticket("C" + std::to_string(i), "t" + std::to_string(t));
      }
    });
  }
  // Runs while the writers may still be busy, so a read overlaps the writes. "C-none" is not among
  // the codes they remember, so the answer is none in any interleaving. It is an EXPECT because an
  // ASSERT would return before the joins, and destroying a joinable std::thread ends the program.
  EXPECT_TRUE(directory.lookup("C-none") == std::nullopt);
  for (auto& thread : threads) thread.join();
  // All writes are done by now. Which of the four tickets won for C199 is left open, and the reply
  // does not depend on it.
  EXPECT_TRUE(directory.lookup("C199"));
}

TEST(ConsentCalls, NdaAcceptWantsExactlyTrue) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Only the JSON boolean true under "accepted" passes. The string "true", the number 1 and an
  // explicit false all end in the same error text.
  const Case cases[] = {
      {R"({"accepted":true})", true},   {R"({"accepted":"true"})", false},
      {R"({"accepted":false})", false}, {R"({"accepted":1})", false},
      {R"({"ok":true})", false},        {"[true]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackServer server;
    server.reply("/v1/builds/nda-accept", Reply{.body = c.body});
    auto r = post_build_nda_accept(new_broker_client(), server.url(""), "tk", kHash);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the broker's NDA-accept answer wasn't what the launcher expected");
    }
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"sha256":"5f2b0c3e2a1d"})");
  }
}

TEST(ConsentCalls, NoticeShownAnswersTheRecordedBoolean) {
  struct Case {
    int status;
    std::string body;
    // Here false is a successful answer, unlike in the NDA call; the error side is for a
    // "recorded" that is missing or no boolean.
    std::expected<bool, std::string> want;
  };
  const std::string unexpected =
      "the broker's privacy-notice answer wasn't what the launcher expected";
  const Case cases[] = {
      {200, R"({"recorded":true})", true},
      {200, R"({"recorded":false})", false},
      {200, R"({"recorded":"true"})", std::unexpected(unexpected)},
      {200, R"({"recorded":null})", std::unexpected(unexpected)},
      {200, "{}", std::unexpected(unexpected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackServer server;
    server.reply("/v1/builds/privacy-notice-shown", Reply{.status = c.status, .body = c.body});
    EXPECT_EQ(post_notice_shown(new_broker_client(), server.url(""), "tk", kHash), c.want);
    EXPECT_EQ(server.requests().at(0).body, R"({"sha256":"5f2b0c3e2a1d"})");
  }

  LoopbackServer server;
  server.reply("/v1/builds/privacy-notice-shown",
               Reply{.status = 409, .body = R"({"error":"notice_not_current"})"});
  auto refused = post_notice_shown(new_broker_client(), server.url("/"), "tk", kHash);
  ASSERT_FALSE(refused);
  // A refusal's text carries the status, unlike the fixed sentence used for a 200 of the wrong
  // shape.
  EXPECT_THAT(refused.error(), HasSubstr(" answered 409 "));
}

}  // namespace
}  // namespace kavro::broker
