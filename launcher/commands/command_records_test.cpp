/*
 * Pins the JSON forms of the command records: what the readers accept, which words a refusal
 * contains, and the exact text that is written. The reader tests run tables of inputs through the
 * same read call, and the outcome is also written and read back to show that nothing is lost on
 * the way.
 */
#include "launcher/commands/command_records.h"

#include <gtest/gtest.h>

namespace kavro::commands {
namespace {

TEST(NdaAcceptReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<std::string> code;  // none: refused
    const char* error_part;
  };
  // An unknown key in an object is ignored, but an array must have exactly one element: both the
  // empty one and the one with two are refused.
  const Case cases[] = {
      {R"({"code":"X","extra":1})", "X", ""},
      {R"(["X"])", "X", ""},
      {R"({"code":5})", std::nullopt, "expected a string"},
      {R"({})", std::nullopt, "missing field `code`"},
      {R"(["X","Y"])", std::nullopt, "fewer elements in array"},
      {R"([])", std::nullopt, "struct NdaAccept with 1 element"},
      {R"("X")", std::nullopt, "struct NdaAccept"},
  };
  for (const Case& c : cases) {
    const auto read = json::read_value<NdaAccept>(json::Value::parse(c.json));
    if (c.code) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
      EXPECT_EQ(read->code, *c.code);
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      // Only a fragment is searched for, so the rest of the message may change without breaking
      // the test.
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos)
          << c.json << ": " << read.error().message;
    }
  }
}

TEST(RedeemOutcomeReader, FormsAndRefusals) {
  // A complete redemption as JSON text, spliced into the inputs below so that each one fails for
  // its own fault and not for a bad redemption.
  const std::string redemption =
      R"({"campaign_id":"c","session_id":"s","upload_token":"t","expires_utc":"e",)"
      R"("object_prefix":"o","events_only":false,"capture_health":true})";
  // Both texts are left out here, not null, and must read as none.
  const auto bare = json::read_value<RedeemOutcome>(json::Value::parse(
      R"({"redemption":)" + redemption + R"(,"display_name":"","project_id":"p","branch":"b"})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_FALSE(bare->nda.has_value());
  EXPECT_FALSE(bare->privacy_notice.has_value());

  struct Case {
    std::string json;
    const char* error_part;
  };
  // The two arrays hold five and seven elements, one short of and one beyond the six fields.
  const Case refused[] = {
      {R"({"redemption":)" + redemption +
           R"(,"display_name":"","project_id":"p","branch":"b","nda":"words"})",
       "expected struct NdaText"},
      {"[" + redemption + R"(,"","p","b",null])", "struct RedeemOutcome with 6 elements"},
      {"[" + redemption + R"(,"","p","b",null,null,null])", "fewer elements in array"},
      {R"({"redemption":)" + redemption + R"(,"display_name":"","project_id":"p"})",
       "missing field `branch`"},
      {"5", "struct RedeemOutcome"},
  };
  for (const Case& c : refused) {
    const auto read = json::read_value<RedeemOutcome>(json::Value::parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
  }

  // The bare outcome gets its optional parts filled in, so the round trip covers them too; the -1
  // shows that a negative number survives.
  RedeemOutcome full = *bare;
  full.redemption.marks = broker::Marks{true, false, true};
  full.redemption.age = broker::Age{-1, true, false};
  full.nda = records::NdaText{"n", "1"};
  full.privacy_notice = records::PrivacyNoticeText{"p", "2"};
  const auto again = json::read_value<RedeemOutcome>(json::to_value(full));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, full);
}

TEST(InstallProgressJson, FreshAndCopiedFromEngine) {
  EXPECT_EQ(
      json::to_compact(InstallProgress{}),
      R"({"phase":"checking","chunks_done":0,"chunks_total":0,"bytes_done":0,"bytes_total":0})");
  // Four different counts would expose swapped fields. The phase stands last in the engine's
  // struct but first in the JSON.
  const install::Progress p{3, 9, 300, 900, install::Phase::kApplying};
  EXPECT_EQ(
      json::to_compact(InstallProgress::from(p)),
      R"({"phase":"applying","chunks_done":3,"chunks_total":9,"bytes_done":300,"bytes_total":900})");
}

TEST(RecordJson, KeysInFieldOrder) {
  EXPECT_EQ(json::to_compact(GameFiles{12}), R"({"bytes":12})");
  EXPECT_EQ(json::to_compact(NoticeCopy{"G", "v1", "ab", "t", "words"}),
            R"({"game":"G","version":"v1","sha256":"ab","shown_utc":"t","text":"words"})");
  // An optional that holds a value is written as that value, with no wrapper around it.
  EXPECT_EQ(json::to_compact(std::optional<broker::ParsedInput>(broker::ParsedInput{"C"})),
            R"({"code":"C"})");
}

}  // namespace
}  // namespace kavro::commands
