/*
 * Checks the session id encoding against fixed strings, then drives both code commands through the
 * dispatcher with JSON in and out. Two kinds of broker answer them: a fixture broker that knows a
 * campaign and the state of its codes, for the whole path and its refusals, and a loopback server
 * with canned replies, for the exact request bodies and for an incomplete campaign answer. Tasks
 * run inline, so an answer is there as soon as the call returns.
 */
#include "launcher/commands/code_commands.h"

#include <set>

#include <gtest/gtest.h>

#include "launcher/commands/command_test_support.h"
#include "tests/support/loopback_server.h"

namespace kavro::commands {
namespace {

using test_support::BrokerTestState;
using test_support::invoke;
using test_support::TestState;

TEST(SessionId, FixedVectors) {
  // Two zero bits and the 48 time bits fill the first ten characters, the 80 random bits the other
  // sixteen. Here the bytes 01 23 45 give the groups 000, 00001, 00100 and 01101, which are 0, 1,
  // 4 and D.
  EXPECT_EQ(encode_session_id(0x0123456789AB,
                              {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23}),
            "014D2PF2DB20S58XMRQBEFW093");
  // With all time bits set the first character is 7, not Z, because two of its five bits are the
  // leading zeros.
  EXPECT_EQ(encode_session_id(0xFFFFFFFFFFFF,
                              {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66}),
            "7ZZZZZZZZZZZQDVK5VNACRGXV6");
  // Only the low 48 bits of the time count.
  EXPECT_EQ(encode_session_id(0xFFFF0123456789AB,
                              {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23}),
            "014D2PF2DB20S58XMRQBEFW093");
}

TEST(SessionId, ClockBeforeTheEpoch) {
  const auto before = std::chrono::system_clock::time_point(-std::chrono::hours(24));
  EXPECT_EQ(unix_millis(before), 0u);
  // The empty braces give ten zero bytes; only the first ten characters, the time part, matter
  // here.
  const std::string id = encode_session_id(unix_millis(before), {});
  EXPECT_EQ(id.substr(0, 10), "0000000000");
}

TEST(SessionId, ShapeAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_session_id();
    ASSERT_EQ(id.size(), 26u);
    // The first character carries three bits of the time, so it can't pass 7.
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean 200 different ids; those made within one
  // millisecond differ only in their random bytes.
  EXPECT_EQ(seen.size(), 200u);
}

// One campaign with two codes: a plain string for a code still to be spent, and an object that
// marks its code as used.
constexpr const char* kCampaigns = R"({"campaigns": [{
  "id": "camp-sky", "name": "Sky Harbor", "project_id": "proj", "branch": "main",
  "nda": {"text": "Do not share.\n", "version": "3"},
  "privacy_notice": {"text": "We log crashes.", "version": "1"},
  "age": {"min_age": 16, "parental_consent": false},
  "codes": ["SKYA-0001-AAAA-BBBB", {"code": "SKYA-0002-AAAA-BBBB", "state": "used"}]
}]})";

TEST(CodeCommands, CheckThenRedeemAgainstTheBroker) {
  BrokerTestState t(kCampaigns);
  ASSERT_TRUE(t.ok());
  const auto preview = invoke(t.state(), "check_code", {{"code", "SKYA-0001-AAAA-BBBB"}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(
      json::write_compact(preview.value),
      R"({"campaign_id":"camp-sky","display_name":"Sky Harbor","nda":{"text":"Do not share.\n","version":"3"},"privacy_notice":{"text":"We log crashes.","version":"1"}})");

  // The same code again: this succeeds only if the check above did not spend it.
  const auto redeemed =
      invoke(t.state(), "redeem_code", {{"code", "SKYA-0001-AAAA-BBBB"}, {"ageOk", true}});
  ASSERT_TRUE(redeemed.ok) << redeemed.value.dump();
  const Json& out = redeemed.value;
  EXPECT_EQ(out["redemption"]["campaign_id"], "camp-sky");
  EXPECT_EQ(out["redemption"]["session_id"].get<std::string>().size(), 26u);
  EXPECT_EQ(out["display_name"], "Sky Harbor");
  EXPECT_EQ(out["project_id"], "proj");
  EXPECT_EQ(out["branch"], "main");
  EXPECT_EQ(out["nda"]["version"], "3");
  EXPECT_EQ(out["privacy_notice"]["text"], "We log crashes.");
  // What the page gets back reads as the outcome it hands to the install.
  EXPECT_TRUE(json::read_value<RedeemOutcome>(out).has_value());
}

TEST(CodeCommands, RefusedCodeLeavesNoTicket) {
  BrokerTestState t(kCampaigns);
  ASSERT_TRUE(t.ok());
  const auto a = invoke(t.state(), "redeem_code", {{"code", "SKYA-0002-AAAA-BBBB"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "code_used");
  // The refusal returned before any ticket was stored, and the directory has no answer for this
  // code.
  EXPECT_FALSE(t.state().campaigns->lookup("SKYA-0002-AAAA-BBBB").has_value());
  EXPECT_EQ(invoke(t.state(), "check_code", {{"code", "NOPE-NOPE-NOPE-NOPE"}}).value["code"],
            "invalid_code");
}

// A broker scripted by hand, to see exactly what the launcher sends.
struct RecordingBroker {
  kavro::test_support::LoopbackServer server;
  // The redeem and preview replies are fixed; the caller chooses the campaign texts reply, so a
  // test can leave fields out of it.
  explicit RecordingBroker(std::string nda_answer) {
    server.reply("/v1/redeem", {.body = R"({"campaign_id":"c","session_id":"s","upload_token":"t",
      "expires_utc":"e","object_prefix":"o"})"});
    server.reply("/v1/nda-lookup", {.body = R"({"campaign_id":"c","campaign_name":"N"})"});
    server.reply("/v1/builds/nda", {.body = std::move(nda_answer)});
  }
  std::string body_of_last(std::string_view path) const {
    // Each match overwrites the one before, so the latest request wins; the result is empty when
    // the path was not requested.
    std::string body;
    for (const auto& r : server.requests()) {
      if (r.path == path) body = r.body;
    }
    return body;
  }
};

TEST(CodeCommands, AgeAnswerReachesTheBrokerOnlyWhenGiven) {
  RecordingBroker broker(R"({"project_id":"p","branch":"b"})");
  TestState t(broker.server.url(""));
  struct Case {
    Json args;
    const char* age_part;  // what the body ends with after the session id
  };
  // A missing answer and an explicit null must both leave the key out, while false must be sent
  // and not be taken for no answer.
  const Case cases[] = {
      {{{"code", "C"}}, R"("})"},
      {{{"code", "C"}, {"ageOk", nullptr}}, R"("})"},
      {{{"code", "C"}, {"ageOk", false}}, R"(","age_ok":false})"},
      {{{"code", "C"}, {"ageOk", true}}, R"(","age_ok":true})"},
  };
  for (const Case& c : cases) {
    const auto a = invoke(t.state(), "redeem_code", c.args);
    EXPECT_TRUE(a.ok) << c.args.dump() << a.value.dump();
    const std::string body = broker.body_of_last("/v1/redeem");
    // The session id differs on each call, so only the text before and after it is compared. This
    // prefix is 26 characters long and the longest ending 17, so the subtraction below can't wrap.
    ASSERT_EQ(body.rfind(R"({"code":"C","session_id":")", 0), 0u) << body;
    EXPECT_EQ(body.substr(body.size() - std::string_view(c.age_part).size()), c.age_part)
        << c.args.dump() << " sent " << body;
  }
  // The code goes as the page sent it, spaces and all.
  EXPECT_TRUE(invoke(t.state(), "check_code", {{"code", " C "}}).ok);
  EXPECT_EQ(broker.body_of_last("/v1/nda-lookup"), R"({"code":" C "})");
}

TEST(CodeCommands, LookupWithoutBranchAfterRedemption) {
  // The reply names a project but no branch, which is enough for the lookup to give nothing
  // although the redemption went through.
  RecordingBroker broker(R"({"project_id":"p"})");
  TestState t(broker.server.url(""));
  const auto a = invoke(t.state(), "redeem_code", {{"code", "C"}, {"ageOk", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json({{"code", "broker"},
                           {"message", std::string(kUnknownCampaignMessage)},
                           {"retry_after_s", nullptr}}));
  // The code was spent: its ticket stays remembered.
  std::size_t lookups = 0;
  // Each comparison adds 0 or 1, so the sum counts the requests for the campaign texts.
  for (const auto& r : broker.server.requests()) lookups += r.path == "/v1/builds/nda";
  EXPECT_EQ(lookups, 1u);
}

}  // namespace
}  // namespace kavro::commands
