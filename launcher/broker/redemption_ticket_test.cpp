/*
 * Compares the ticket as exact compact JSON, so that key order, spelling and left-out keys are
 * checked together. The first test joins its expected text from a fixed head and the optional
 * marks and age parts. The second looks at an age made of defaults and at a broker URL with
 * trailing slashes.
 */
#include "launcher/broker/redemption_ticket.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::broker {
namespace {

TEST(TicketJson, KeyOrderForEveryMixOfMarksAndAge) {
  // Has no closing brace: each case adds its parts, which bring their own leading comma, and then
  // the brace.
  const std::string head =
      R"({"schema":"kavro.broker-redemption/v1","broker":"https://broker.example/",)"
      R"("campaign_id":"c1","session_id":"s1","upload_token":"tok","expires_utc":"2026-12-01",)"
      R"("object_prefix":"p/","capture_health":true)";
  const std::string marks = R"(,"marks":{"watermark":true,"tester_mark":false,"overlay":true})";
  const std::string age = R"(,"age":{"min_age":-1,"events_only":true,"parental_consent":false})";
  struct Case {
    std::string_view name;
    std::optional<Marks> marks;
    std::optional<Age> age;
    std::string want;
  };
  const Case cases[] = {
      {"neither: eight keys", std::nullopt, std::nullopt, head + "}"},
      {"age only, right after capture_health", std::nullopt, Age{-1, true, false},
       head + age + "}"},
      {"marks only", Marks{true, false, true}, std::nullopt, head + marks + "}"},
      {"both, marks first", Marks{true, false, true}, Age{-1, true, false},
       head + marks + age + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The redemption's own events_only never reaches the file.
    const Redemption r{"c1", "s1", "tok", "2026-12-01", "p/", true, c.marks, c.age, true};
    EXPECT_EQ(json::write_compact(to_ticket_json(r, "https://broker.example/")), c.want);
  }
}

TEST(TicketJson, AnAgeReadFromNullIsWritten) {
  // Age{} is a present age with default values, unlike std::nullopt, so its key is written.
  const Redemption r{"c", "s", "t", "e", "p", false, std::nullopt, Age{}, false};
  const json::Value ticket = to_ticket_json(r, "http://127.0.0.1:8080//");
  // Both trailing slashes stay, as the URL is not normalised.
  EXPECT_EQ(ticket["broker"], "http://127.0.0.1:8080//");
  EXPECT_EQ(json::write_compact(ticket["age"]),
            R"({"min_age":0,"events_only":false,"parental_consent":false})");
}

}  // namespace
}  // namespace kavro::broker
