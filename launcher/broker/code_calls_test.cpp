/*
 * Drives the invite-code calls end to end against local servers and checks both the bytes sent and
 * the values or errors returned. Most tests are tables: each row sets up a canned reply, runs
 * nda_lookup or redeem, and compares the result. Refusals go through lookup_failure, which reaches
 * post_json by way of nda_lookup. The last tests leave the network out and check the JSON
 * exchanged with the page, where reading is strict, unlike the lenient reading of the broker's age
 * and marks.
 */
#include "launcher/broker/code_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/s3/http_client.h"
#include "tests/support/loopback_server.h"

namespace kavro::broker {
namespace {

using kavro::test_support::closed_port;
using kavro::test_support::LoopbackServer;
using kavro::test_support::RawServer;
using kavro::test_support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using Code = LauncherErrorCode;

// Spelled out again in the refusal case whose message includes the code, so change both together
// or that case loses its point.
constexpr std::string_view kCode = "ABCD-EFGH-IJKL-MNOP";

// A typo in a test's own JSON is recorded as a failure and null is handed back so that the test
// can go on. ASSERT_TRUE could not be used here, as it needs a function that returns void.
json::Value parse(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

Reply json_reply(int status, std::string body, s3::HeaderList headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return Reply{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// `reason_json` is pasted in raw, so pass null, 5 or a string with its own quotes. Nothing is
// escaped, so a quote or backslash in the code or message would break the body. The doubled braces
// are how fmt writes a single one.
std::string refusal(std::string_view code, std::string_view reason_json,
                    std::string_view message = "Nope.") {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}","reason":{}}}}})", code, message,
                     reason_json);
}

// The refusal of a lookup answered by a one-path server.
LauncherError lookup_failure(Reply reply) {
  LoopbackServer server;
  server.reply("/v1/nda-lookup", std::move(reply));
  auto result = nda_lookup(new_broker_client(), server.url(""), kCode);
  EXPECT_FALSE(result) << "expected a failure";
  // After an unexpected success there is no error to read, so a default one is returned; the
  // EXPECT above has already failed the test.
  return result ? LauncherError{} : result.error();
}

TEST(PostJson, SendsOnePostWithTheHeadersInOrder) {
  LoopbackServer server;
  server.reply("/api/v1/nda-lookup", json_reply(200, R"({"ok":true})"));
  // Every trailing slash goes; the path inside the base stays.
  auto answer = post_json(new_broker_client(), server.url("/api//"), "/v1/nda-lookup",
                          parse(R"({"code":"x y","n":[1,2]})"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, parse(R"({"ok":true})"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/nda-lookup");
  EXPECT_EQ(r.body, R"({"code":"x y","n":[1,2]})");
  // Keeps just the two headers under test, in order of arrival, so that others such as the user
  // agent cannot upset the exact comparison.
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    if (name == "accept" || name == "content-type") names.push_back(name + ": " + value);
  }
  EXPECT_THAT(names,
              ::testing::ElementsAre("accept: application/json", "content-type: application/json"));
  EXPECT_EQ(r.header("user-agent"), s3::kLauncherUserAgent);
}

TEST(PostJson, ReadsRefusalsByNameThenStatus) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    Code code;
    // Shows which path was taken: the broker's sentence unchanged when the envelope was read, the
    // launcher's own text when it was not.
    std::string message;
  };
  // The rows go from known names, through unknown names decided by status, to bodies that are no
  // envelope. The status picks the code only once an envelope has been read: "oops" at 503 gives
  // kBroker, while an HTML page at 503 gives kBadAnswer. In "error given twice" the insert at
  // position 1 puts a second "error" key just after the opening brace.
  const Case cases[] = {
      {"reason wins over code", 404, refusal("code_invalid", R"("campaign_killed")", "Gone."),
       Code::kCampaignClosed, "Gone."},
      {"reason null: code used", 403, refusal("code_used", "null", "Used."), Code::kCodeUsed,
       "Used."},
      {"reason absent", 403, R"({"error":{"code":"code_revoked","message":"R"}})",
       Code::kCodeRevoked, "R"},
      {"unknown reason is not retried as code", 403, refusal("code_used", R"("whatever")"),
       Code::kInvalidCode, "Nope."},
      {"empty reason counts as a reason", 403, refusal("code_used", R"("")"), Code::kInvalidCode,
       "Nope."},
      {"names match exactly", 403, refusal("Code_Used", "null"), Code::kInvalidCode, "Nope."},
      {"expired", 410, refusal("code_expired", "null"), Code::kCodeExpired, "Nope."},
      {"wrong campaign", 403, refusal("code_wrong_campaign", "null"), Code::kWrongCampaign,
       "Nope."},
      {"plan limit is full", 409, refusal("x", R"("plan_session_limit")"), Code::kCampaignFull,
       "Nope."},
      {"plan campaign limit", 409, refusal("plan_campaign_limit", "null"), Code::kCampaignFull,
       "Nope."},
      {"not started is closed", 403, refusal("campaign_not_started", "null"), Code::kCampaignClosed,
       "Nope."},
      {"session taken", 409, refusal("upload_invalid", "null"), Code::kSessionTaken, "Nope."},
      {"429 unknown", 429, refusal("slow_down", "null"), Code::kRateLimited, "Nope."},
      {"503 unknown", 503, refusal("oops", "null"), Code::kBroker, "Nope."},
      {"409 unknown", 409, refusal("oops", "null"), Code::kInvalidCode, "Nope."},
      {"name beats status", 500, refusal("code_used", "null"), Code::kCodeUsed, "Nope."},
      {"positional envelope", 403, R"([["code_used","Used.",null]])", Code::kCodeUsed, "Used."},
      {"unknown keys ignored", 403,
       R"({"x":1,"error":{"y":2,"message":"M","code":"code_used"},"z":[]})", Code::kCodeUsed, "M"},
      {"message unchanged, code included", 403,
       refusal("code_used", "null", "ABCD-EFGH-IJKL-MNOP was used"), Code::kCodeUsed,
       "ABCD-EFGH-IJKL-MNOP was used"},
      {"HTML 503", 503, "<html><body>Service Unavailable</body></html>", Code::kBadAnswer,
       "The broker answered 503, but not in the shape it usually does."},
      {"text after the envelope", 403, refusal("code_used", "null") + " x", Code::kBadAnswer,
       "The broker answered 403, but not in the shape it usually does."},
      {"error without message", 403, R"({"error":{"code":"code_used"}})", Code::kBadAnswer,
       "The broker answered 403, but not in the shape it usually does."},
      {"error given twice", 403, refusal("code_used", "null").insert(1, R"("error":{},)"),
       Code::kBadAnswer, "The broker answered 403, but not in the shape it usually does."},
      {"code given twice", 403,
       R"({"error":{"code":"code_used","code":"code_used","message":"M"}})", Code::kBadAnswer,
       "The broker answered 403, but not in the shape it usually does."},
      {"reason a number", 403, refusal("code_used", "5"), Code::kBadAnswer,
       "The broker answered 403, but not in the shape it usually does."},
      {"two-element array", 403, R"([{"code":"a","message":"b"},1])", Code::kBadAnswer,
       "The broker answered 403, but not in the shape it usually does."},
      {"empty body", 404, "", Code::kBadAnswer,
       "The broker answered 404, but not in the shape it usually does."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LauncherError e = lookup_failure(json_reply(c.status, c.body));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // None of these replies sends "retry-after", so any number here would have been made up.
    EXPECT_EQ(e.retry_after_s, std::nullopt);
  }
}

TEST(PostJson, ReadsRetryAfterAsSecondsOnly) {
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<std::uint32_t> seconds;
  };
  // 4294967295 is the largest value that fits 32 bits and 4294967296 the first that is refused.
  // The long run of nines would not fit 64 bits either, so it shows that the sum stops early
  // instead of wrapping to a believable number. "0" is a real answer of zero seconds and stays
  // apart from none.
  const Case cases[] = {
      {"plain", "120", 120},
      {"plus and spaces", "  +120 ", 120},
      {"zero", "0", 0},
      {"largest", "4294967295", 4294967295u},
      {"one too many", "4294967296", std::nullopt},
      {"far too many", "99999999999999999999999", std::nullopt},
      {"HTTP date", "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"sign alone", "+", std::nullopt},
      {"two signs", "++5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"space inside", "1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LauncherError e =
        lookup_failure(json_reply(429, refusal("rate", "null"), {{"Retry-After", c.value}}));
    // An unreadable header costs only the waiting time; the refusal itself is still understood.
    EXPECT_EQ(e.code, Code::kRateLimited);
    EXPECT_EQ(e.retry_after_s, c.seconds);
  }
}

TEST(PostJson, FindsRetryAfterWrittenInCapitalsAndDropsItWithoutEnvelope) {
  const std::string body = refusal("code_used", "null");
  // The reply is written out by hand to control the spelling of the header names and to send the
  // same header twice. Content-Length is taken from the body, so the refusal can be edited without
  // breaking the reply.
  RawServer capitals(
      fmt::format("HTTP/1.1 403 Forbidden\r\nRETRY-AFTER: 30\r\nRetry-After: 40\r\n"
                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  body.size(), body));
  auto e = nda_lookup(new_broker_client(), capitals.url(""), kCode);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, Code::kCodeUsed);
  // The name is matched without regard to case and the first match counts, hence 30 and not 40.
  EXPECT_EQ(e.error().retry_after_s, 30u);

  // The header alone would read as 120 seconds, but without an envelope the time is dropped along
  // with the refusal.
  const LauncherError html =
      lookup_failure(Reply{.status = 503,
                           .headers = {{"Retry-After", "120"}, {"Content-Type", "text/html"}},
                           .body = "<html>busy</html>"});
  EXPECT_EQ(html.code, Code::kBadAnswer);
  EXPECT_THAT(html.message, HasSubstr("503"));
  EXPECT_EQ(html.retry_after_s, std::nullopt);
}

TEST(NdaLookup, ReadsTheAnswerKeyByKey) {
  const auto nda = NdaText{"Keep quiet.", "v3"};
  // The leading space and the final newline have to survive, as notice texts are passed on
  // untrimmed.
  const auto notice = PrivacyNoticeText{" We collect crashes.\n", "2026-01"};
  struct Case {
    std::string_view name;
    std::string body;
    std::expected<NdaPreview, std::string> want;  // a preview, or the BadAnswer message
  };
  // Returns a std::unexpected, which converts to the error side of `want`, so rows with a preview
  // and rows with a message can share one table.
  const auto missing = [](std::string_view key) {
    return std::unexpected(fmt::format("The broker's answer was missing `{}`.", key));
  };
  const std::string invalid = "The broker's answer wasn't valid JSON.";
  // In a 2xx body a repeated key keeps its last value, while in a refusal it spoils the envelope.
  // The failing rows follow the order in which nda_lookup reads: valid JSON first, then
  // campaign_id, campaign_name, the NDA and the notice. A broken text object names its inner key,
  // so an empty "nda" is reported as missing `text`.
  const Case cases[] = {
      {"no texts", R"({"campaign_id":"c1","campaign_name":"Demo"})",
       NdaPreview{"c1", "Demo", std::nullopt, std::nullopt}},
      {"both texts, keys in any order, unknown keys ignored",
       R"({"privacy_notice":{"version":"2026-01","text":" We collect crashes.\n"},"x":1,)"
       R"("nda":{"text":"Keep quiet.","version":"v3","lang":"en"},"campaign_name":"Demo",)"
       R"("campaign_id":"c1"})",
       NdaPreview{"c1", "Demo", nda, notice}},
      {"nulls", R"({"campaign_id":"c1","campaign_name":"Demo","nda":null,"privacy_notice":null})",
       NdaPreview{"c1", "Demo", std::nullopt, std::nullopt}},
      {"a repeated key keeps its last value",
       R"({"campaign_id":"old","campaign_id":"c1","campaign_name":"Demo"})",
       NdaPreview{"c1", "Demo", std::nullopt, std::nullopt}},
      {"white space around", " \n{\"campaign_id\":\"c1\",\"campaign_name\":\"Demo\"}\t\n",
       NdaPreview{"c1", "Demo", std::nullopt, std::nullopt}},
      {"empty body", "", std::unexpected(invalid)},
      {"trailing text", R"({"campaign_id":"c1","campaign_name":"Demo"} x)",
       std::unexpected(invalid)},
      {"an array", R"(["c1","Demo"])", missing("campaign_id")},
      {"a string", R"("c1")", missing("campaign_id")},
      {"campaign id a number", R"({"campaign_id":7,"campaign_name":"Demo"})",
       missing("campaign_id")},
      {"campaign id null", R"({"campaign_id":null,"campaign_name":"Demo"})",
       missing("campaign_id")},
      {"no name", R"({"campaign_id":"c1"})", missing("campaign_name")},
      {"nda empty object", R"({"campaign_id":"c1","campaign_name":"D","nda":{}})", missing("text")},
      {"nda text only", R"({"campaign_id":"c1","campaign_name":"D","nda":{"text":"t"}})",
       missing("version")},
      {"nda a string", R"({"campaign_id":"c1","campaign_name":"D","nda":"t"})", missing("text")},
      {"notice version a number",
       R"({"campaign_id":"c1","campaign_name":"D","privacy_notice":{"text":"t","version":1}})",
       missing("version")},
      {"name checked before the nda", R"({"campaign_id":"c1","nda":{}})", missing("campaign_name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.reply("/v1/nda-lookup", json_reply(200, c.body));
    auto got = nda_lookup(new_broker_client(), server.url("/"), kCode);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(got.error(), (LauncherError{Code::kBadAnswer, c.want.error(), std::nullopt}));
    }
  }
}

TEST(NdaLookup, SendsTheCodeAlone) {
  LoopbackServer server;
  server.reply("/v1/nda-lookup", json_reply(200, R"({"campaign_id":"c","campaign_name":"n"})"));
  // The code holds a quote and a backslash, and both have to arrive escaped. Comparing the raw
  // body also shows that no other key is sent.
  ASSERT_TRUE(nda_lookup(new_broker_client(), server.url(""), "AB\"CD\\EF"));
  EXPECT_EQ(server.requests().at(0).body, R"({"code":"AB\"CD\\EF"})");
}

// The five required texts without their braces, so that a test can add more keys before it closes
// the object.
constexpr std::string_view kRedeemed =
    R"("campaign_id":"c1","session_id":"s1","upload_token":"tok","expires_utc":"2026-12-01",)"
    R"("object_prefix":"p/")";

TEST(Redeem, SendsOptionalKeysOnlyWhenGiven) {
  struct Case {
    std::optional<std::string_view> campaign_id;
    std::optional<bool> age_ok;
    std::string body;
  };
  // A false age_ok is a value and is sent; only an empty optional leaves the key out.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"code":"K","session_id":"S"})"},
      {std::nullopt, true, R"({"code":"K","session_id":"S","age_ok":true})"},
      {std::nullopt, false, R"({"code":"K","session_id":"S","age_ok":false})"},
      {"c9", std::nullopt, R"({"code":"K","session_id":"S","campaign_id":"c9"})"},
      {"c9", true, R"({"code":"K","session_id":"S","campaign_id":"c9","age_ok":true})"},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    // fmt reads "{{{}}}" as an escaped brace, a placeholder and an escaped brace, which wraps the
    // keys into an object.
    server.reply("/v1/redeem", json_reply(200, fmt::format("{{{}}}", kRedeemed)));
    ASSERT_TRUE(redeem(new_broker_client(), server.url(""), "K", "S", c.campaign_id, c.age_ok));
    // Compared as text, so the order in which redeem adds the keys is fixed as well.
    EXPECT_EQ(server.requests().at(0).body, c.body);
  }
}

TEST(Redeem, ReadsAgeMarksAndCaptureHealthLeniently) {
  struct Case {
    std::string_view name;
    // Has to begin with its own comma, as it follows the last required value directly.
    std::string extra;  // appended to the required keys
    bool events_only;
    std::optional<Marks> marks;
    std::optional<Age> age;
    bool capture_health;
  };
  // An absent key and a null one differ: without "age" the result is nullopt, while "age": null
  // gives Age{0, false, false}, and "marks" behaves the same way. A flag of the wrong kind reads
  // as false and leaves its neighbours alone, as the row with "watermark": 1 shows.
  const Case cases[] = {
      {"no age, no marks", "", false, std::nullopt, std::nullopt, false},
      {"age null", R"(,"age":null)", false, std::nullopt, Age{0, false, false}, false},
      {"age a number", R"(,"age":5)", false, std::nullopt, Age{0, false, false}, false},
      {"events_only inside age", R"(,"age":{"min_age":13,"events_only":true})", true, std::nullopt,
       Age{13, true, false}, false},
      {"top-level events_only alone", R"(,"events_only":true)", false, std::nullopt, std::nullopt,
       false},
      {"parental consent", R"(,"age":{"parental_consent":true,"events_only":"yes"})", false,
       std::nullopt, Age{0, false, true}, false},
      {"marks", R"(,"marks":{"watermark":true,"tester_mark":false,"overlay":true})", false,
       Marks{true, false, true}, std::nullopt, false},
      {"marks with a number", R"(,"marks":{"watermark":1,"overlay":true})", false,
       Marks{false, false, true}, std::nullopt, false},
      {"marks null", R"(,"marks":null)", false, Marks{}, std::nullopt, false},
      {"capture health", R"(,"capture_health":true)", false, std::nullopt, std::nullopt, true},
      {"capture health a string", R"(,"capture_health":"true")", false, std::nullopt, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.reply("/v1/redeem", json_reply(200, fmt::format("{{{}{}}}", kRedeemed, c.extra)));
    auto r = redeem(new_broker_client(), server.url(""), kCode, "S", std::nullopt, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Redemption{"c1", "s1", "tok", "2026-12-01", "p/", c.events_only, c.marks, c.age,
                              c.capture_health}));
  }
}

TEST(Redeem, NamesTheFirstMissingText) {
  LoopbackServer server;
  // Both upload_token and object_prefix are left out, and only the one that redeem checks first
  // may be named.
  server.reply("/v1/redeem", json_reply(200, R"({"campaign_id":"c","session_id":"s",)"
                                             R"("expires_utc":"e"})"));
  auto r = redeem(new_broker_client(), server.url(""), kCode, "S", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The broker's answer was missing `upload_token`.");
}

TEST(ParseAge, KeepsTheLowThirtyTwoBitsOfAnInteger) {
  struct Case {
    std::string_view min_age;
    std::int32_t want;
  };
  // 9223372036854775807 has all its low 32 bits set and reads as -1, while -9223372036854775808
  // has them all clear and reads as 0. -2147483649 loses its upper half and reads as 2147483647.
  // One above the signed 64-bit maximum is dropped to 0, not wrapped, and so are 18.0 and 1.8e1,
  // which are whole in value but not written as integers.
  const Case cases[] = {
      {"18", 18},
      {"-1", -1},
      {"4294967314", 18},
      {"2147483648", -2147483648},
      {"-2147483649", 2147483647},
      {"9223372036854775807", -1},
      {"-9223372036854775808", 0},
      {"18.0", 0},
      {"1.8e1", 0},
      {"\"18\"", 0},
      {"18446744073709551615", 0},
      {"9223372036854775808", 0},
      {"true", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_age);
    // The value goes in raw, so the row with quotes is a JSON string and not a number.
    EXPECT_EQ(parse_age(parse(fmt::format(R"({{"min_age":{}}})", c.min_age))).min_age, c.want);
  }
  // These two readers take objects only, so an array leaves all the defaults in place.
  // json::read_value does accept the positional form, as a later test shows.
  EXPECT_EQ(parse_age(parse("[18,true,true]")), Age{});
  EXPECT_EQ(parse_marks(parse("[true,true,true]")), Marks{});
}

TEST(PostJson, AnswerOverTheSizeLimitIsUnreachable) {
  // Both statuses give the same error because the size limit is hit inside s3::send, before
  // post_json looks at the status.
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    const LauncherError e =
        lookup_failure(Reply{.status = status, .body_size = s3::kMaxTextBody + 1});
    EXPECT_EQ(e.code, Code::kUnreachable);
    EXPECT_THAT(e.message, HasSubstr("response too large"));
  }
}

TEST(PostJson, UnreachableNamesTheBaseAsConfigured) {
  // The two trailing slashes matter: the message has to show them although the request URL drops
  // them.
  const std::string base = fmt::format("http://127.0.0.1:{}//", closed_port());
  auto r = redeem(new_broker_client(), base, kCode, "S", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LauncherError{Code::kUnreachable,
                                      "Couldn't reach " + base +
                                          " (connection failed). Check your connection.",
                                      std::nullopt}));
}

// Whatever the code, no message the launcher makes itself holds it.
TEST(CodeCalls, LauncherMessagesNeverHoldTheCode) {
  // A fixed seed makes each run draw the same codes, so a failure can be repeated.
  std::mt19937 random(20261216);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each reply must fail both calls, as the count below relies on it. The one with an empty "nda"
  // fails redeem for want of session_id, and the one with a session_id fails nda_lookup for want
  // of campaign_name.
  const std::vector<Reply> answers = {
      json_reply(200, "not json"),
      json_reply(200, "{}"),
      json_reply(200, R"({"campaign_id":"c","campaign_name":"n","nda":{}})"),
      json_reply(200, R"({"campaign_id":"c","session_id":"s"})"),
      json_reply(403, "<html>forbidden</html>"),
      json_reply(502, ""),
      Reply{.status = 200, .body_size = s3::kMaxTextBody + 1},
  };
  LoopbackServer server;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index becomes part of the base path, so one server can give all the answers: a base
    // ending in "/2/" gets answers[2].
    server.reply("/" + std::to_string(i) + "/v1/nda-lookup", answers[i]);
    server.reply("/" + std::to_string(i) + "/v1/redeem", answers[i]);
  }
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/", closed_port());
  const auto client = new_broker_client();
  for (int round = 0; round < 40; ++round) {
    // Between 16 and 35 characters, long enough that a chance match with the words of a message is
    // practically ruled out.
    std::string code(16 + random() % 20, 'x');
    for (char& ch : code) ch = alphabet[random() % alphabet.size()];
    // Odd rounds get a hyphen after the fourth character, so codes with and without one are both
    // tried.
    if (round % 2 == 1) code.insert(4, "-");
    SCOPED_TRACE(code);
    std::vector<LauncherError> errors;
    // Runs one past the last answer on purpose; that extra index stands for the closed port, where
    // no reply comes at all.
    for (std::size_t i = 0; i <= answers.size(); ++i) {
      const std::string base =
          i == answers.size() ? unreachable : server.url("/" + std::to_string(i) + "/");
      if (auto r = nda_lookup(client, base, code); !r) errors.push_back(r.error());
      // The code is also passed as session and campaign, so a message that quoted any of the three
      // would be caught.
      if (auto r = redeem(client, base, code, code, code, true); !r) errors.push_back(r.error());
    }
    // Seven answers and the closed port make 8 bases, with two calls each, so 16 errors. Without
    // this count a call that succeeded would go unnoticed and its message unchecked.
    ASSERT_EQ(errors.size(), 2 * (answers.size() + 1));
    for (const LauncherError& e : errors) EXPECT_THAT(e.message, Not(HasSubstr(code)));
  }
}

TEST(PageJson, WritesEveryKeyInDeclarationOrder) {
  const Redemption bare{"c", "s", "t", "e", "p", false, std::nullopt, std::nullopt, true};
  // Compared as text, so reordering json_fields or leaving out an empty optional would fail here.
  EXPECT_EQ(json::write_compact(to_json(bare)),
            R"({"campaign_id":"c","session_id":"s","upload_token":"t","expires_utc":"e",)"
            R"("object_prefix":"p","events_only":false,"marks":null,"age":null,)"
            R"("capture_health":true})");
  Redemption full = bare;
  full.marks = Marks{true, false, true};
  full.age = Age{-1, true, false};
  EXPECT_EQ(json::write_compact(to_json(full)),
            R"({"campaign_id":"c","session_id":"s","upload_token":"t","expires_utc":"e",)"
            R"("object_prefix":"p","events_only":false,)"
            R"("marks":{"watermark":true,"tester_mark":false,"overlay":true},)"
            R"("age":{"min_age":-1,"events_only":true,"parental_consent":false},)"
            R"("capture_health":true})");
  // The page's key is "display_name", although the broker's answer calls the same text
  // "campaign_name".
  EXPECT_EQ(json::write_compact(to_json(NdaPreview{"c", "Demo", NdaText{"t", "1"}, std::nullopt})),
            R"({"campaign_id":"c","display_name":"Demo","nda":{"text":"t","version":"1"},)"
            R"("privacy_notice":null})");
  EXPECT_EQ(json::write_compact(to_json(LauncherError{Code::kRateLimited, "Wait.", 120})),
            R"({"code":"rate_limited","message":"Wait.","retry_after_s":120})");
  EXPECT_EQ(json::write_compact(to_json(LauncherError{Code::kBadAnswer, "x", std::nullopt})),
            R"({"code":"bad_answer","message":"x","retry_after_s":null})");
  // A second copy of the names in enum order. Checking both directions against it catches a swap
  // in either the enum or the table, which a plain round trip would miss.
  const std::string_view wire[] = {"invalid_code",    "code_used",      "code_revoked",
                                   "code_expired",    "wrong_campaign", "campaign_full",
                                   "campaign_closed", "session_taken",  "rate_limited",
                                   "unreachable",     "bad_answer",     "broker"};
  for (std::size_t i = 0; i < std::size(wire); ++i) {
    EXPECT_EQ(wire_name(static_cast<Code>(i)), wire[i]);
    EXPECT_EQ(launcher_error_code_from_wire(wire[i]), static_cast<Code>(i));
  }
}

TEST(PageJson, ReadsThePagesCopyOfARedemption) {
  const std::string texts = R"("campaign_id":"c","session_id":"s","upload_token":"t",)"
                            R"("expires_utc":"e","object_prefix":"p")";
  const Redemption bare{"c", "s", "t", "e", "p", true, std::nullopt, std::nullopt, false};
  struct Case {
    std::string_view name;
    std::string json;
    // nullopt means that reading has to fail, not that it gives an empty redemption.
    std::optional<Redemption> want;
  };
  Redemption with_both = bare;
  with_both.marks = Marks{true, true, false};
  with_both.age = Age{-7, false, true};
  // Reading the page's copy is strict where parse_age and parse_marks are lenient. A missing flag,
  // a min_age of 18.5 or one of 2147483648 fails the whole redemption; nothing is wrapped or
  // defaulted. Null "marks" or "age" counts as absent and gives none, while redeem turns the
  // broker's null into default values. The array form needs exactly nine elements in field order,
  // so empty optionals must be given as null.
  const Case cases[] = {
      {"without marks and age",
       fmt::format(R"({{{},"events_only":true,"capture_health":false}})", texts), bare},
      {"marks and age null",
       fmt::format(R"({{{},"events_only":true,"capture_health":false,"marks":null,"age":null}})",
                   texts),
       bare},
      {"marks and age positional",
       fmt::format(R"({{{},"events_only":true,"capture_health":false,"marks":[true,true,false],)"
                   R"("age":[-7,false,true]}})",
                   texts),
       with_both},
      {"positional redemption",
       R"(["c","s","t","e","p",true,{"watermark":true,"tester_mark":true,"overlay":false},)"
       R"({"min_age":-7,"events_only":false,"parental_consent":true},false])",
       with_both},
      {"positional with nulls", R"(["c","s","t","e","p",true,null,null,false])", bare},
      {"eight elements", R"(["c","s","t","e","p",true,null,null])", std::nullopt},
      {"ten elements", R"(["c","s","t","e","p",true,null,null,false,1])", std::nullopt},
      {"min_age a fraction",
       fmt::format(R"({{{},"events_only":true,"capture_health":false,"age":[18.5,false,false]}})",
                   texts),
       std::nullopt},
      {"min_age above 32 bits",
       fmt::format(
           R"({{{},"events_only":true,"capture_health":false,)"
           R"("age":{{"min_age":2147483648,"events_only":false,"parental_consent":false}}}})",
           texts),
       std::nullopt},
      {"no capture_health", fmt::format(R"({{{},"events_only":true}})", texts), std::nullopt},
      {"marks with two elements",
       fmt::format(R"({{{},"events_only":true,"capture_health":false,"marks":[true,true]}})",
                   texts),
       std::nullopt},
      {"marks missing a key",
       fmt::format(
           R"({{{},"events_only":true,"capture_health":false,"marks":{{"watermark":true}}}})",
           texts),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::read_value<Redemption>(parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // What the page received reads back as the same redemption.
  EXPECT_EQ(json::read_value<Redemption>(to_json(with_both)), with_both);
}

}  // namespace
}  // namespace kavro::broker
