/*
 * Exercises the commands that show a tester the NDA and privacy-notice texts again, and the one
 * that fetches the current texts from the broker. The copy tests record consent through the game
 * store, then change the files under the launcher's home folder and expect null as soon as record
 * and file stop agreeing. The recheck tests redeem a code at a test broker, change what it serves,
 * and compare the whole returned outcome. Each test builds its own state, so none depends on
 * another.
 */
#include "launcher/commands/consent_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/hash.h"
#include "launcher/commands/command_test_support.h"
#include "tests/support/loopback_server.h"

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;
using test_support::invoke;
using test_support::TestState;

// The leading spaces, the CRLF and the final newline are deliberate: trimming or newline
// conversion on the way to disk and back would change both the text and its hash.
const std::string kNda = "  Keep it secret.\r\nLine two\n";
const std::string kNotice = "We collect crash logs.\n";

// Versions and times differ between the two records, so an answer that mixed up the NDA and the
// notice would fail the comparison.
records::Game add_consented(const AppState& s) {
  auto game = s.game_store.add_game("Skyfall", "c1", "proj", "main", true);
  EXPECT_TRUE(game.has_value());
  EXPECT_TRUE(s.game_store
                  .set_privacy_notice(
                      game->id, {"n1", sha256_hex(kNotice), "2026-01-01T00:00:00.000Z"}, kNotice)
                  .has_value());
  EXPECT_TRUE(
      s.game_store.set_nda(game->id, {"v2", sha256_hex(kNda), "2026-01-01T00:00:01.000Z"}, kNda)
          .has_value());
  return *game;
}

TEST(ConsentCopies, TextsComeBackWordForWord) {
  TestState t;
  const auto game = add_consented(t.state());
  EXPECT_EQ(invoke(t.state(), "nda_copy", {{"id", game.id}}).value,
            Json({{"game", "Skyfall"},
                  {"version", "v2"},
                  {"sha256", sha256_hex(kNda)},
                  {"accepted_utc", "2026-01-01T00:00:01.000Z"},
                  {"text", kNda}}));
  EXPECT_EQ(invoke(t.state(), "privacy_notice_copy", {{"id", game.id}}).value,
            Json({{"game", "Skyfall"},
                  {"version", "n1"},
                  {"sha256", sha256_hex(kNotice)},
                  {"shown_utc", "2026-01-01T00:00:00.000Z"},
                  {"text", kNotice}}));
}

TEST(ConsentCopies, NullWhenMissingEditedOrUnrecorded) {
  TestState t;
  const AppState& s = t.state();
  const auto game = add_consented(s);
  // Only the last letter of "secret" changes and the length stays the same, so a check of size or
  // existence would not notice this edit.
  std::ofstream(t.home() / "nda" / (game.id + ".txt"), std::ios::binary)
      << "  Keep it secreT.\r\nLine two\n";
  EXPECT_EQ(invoke(s, "nda_copy", {{"id", game.id}}).value, nullptr);
  // A deleted copy is answered like an edited one, with null and not an error.
  fs::remove(t.home() / "privacy-notice" / (game.id + ".txt"));
  EXPECT_EQ(invoke(s, "privacy_notice_copy", {{"id", game.id}}).value, nullptr);
  EXPECT_EQ(invoke(s, "privacy_notice_copy", {{"id", "unknown"}}).value, nullptr);

  // A stray copy file for a game that has no NDA record is not shown.
  auto plain = s.game_store.add_game("Plain", "c2", "proj", "beta", false);
  ASSERT_TRUE(plain.has_value());
  fs::create_directories(t.home() / "nda");
  // The file holds exactly the text that was valid for the other game, so the null below can only
  // come from the missing record.
  std::ofstream(t.home() / "nda" / (plain->id + ".txt")) << kNda;
  EXPECT_EQ(invoke(s, "nda_copy", {{"id", plain->id}}).value, nullptr);
}

// Both texts are old on purpose, so a recheck that returned its input unchanged would be noticed.
// The single-letter values only have to come back as they were sent.
Json outcome_for(const std::string& token) {
  return {{"redemption",
           {{"campaign_id", "camp-sky"},
            {"session_id", "S"},
            {"upload_token", token},
            {"expires_utc", "E"},
            {"object_prefix", "O"},
            {"events_only", false},
            {"marks", nullptr},
            {"age", nullptr},
            {"capture_health", true}}},
          {"display_name", "Sky Harbor"},
          {"project_id", "proj"},
          {"branch", "main"},
          {"nda", {{"text", "old nda"}, {"version", "1"}}},
          {"privacy_notice", {{"text", "old notice"}, {"version", "1"}}}};
}

TEST(RecheckConsent, AnswersTheCurrentTexts) {
  test_support::BrokerTestState t(R"({"campaigns": [{"id": "camp-sky", "name": "Sky Harbor",
    "project_id": "proj", "branch": "main", "nda": {"text": "NDA v2", "version": "2"},
    "privacy_notice": {"text": "notice", "version": "1"}, "codes": ["SKYA-0001-AAAA-BBBB"]}]})");
  ASSERT_TRUE(t.ok());
  const auto redeemed = invoke(t.state(), "redeem_code", {{"code", "SKYA-0001-AAAA-BBBB"}});
  ASSERT_TRUE(redeemed.ok) << redeemed.value.dump();
  // Withdraws the notice after the code was redeemed, so the recheck has to turn a notice the
  // outcome still carries into null.
  ASSERT_TRUE(t.broker()
                  .control("texts", {{"campaign", "camp-sky"}, {"privacy_notice", nullptr}})
                  .has_value());
  Json sent = outcome_for(redeemed.value["redemption"]["upload_token"]);
  const auto a = invoke(t.state(), "recheck_consent", {{"outcome", sent}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  sent["nda"] = {{"text", "NDA v2"}, {"version", "2"}};
  sent["privacy_notice"] = nullptr;
  // Comparing the whole object also proves that the ticket, the campaign and the display fields
  // survive; only the two texts may differ from what was sent.
  EXPECT_EQ(a.value, sent);
}

TEST(RecheckConsent, Failures) {
  {
    // Nothing listens on this port, so the connection itself fails and no broker reply is
    // involved.
    TestState t("http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port()));
    const auto a = invoke(t.state(), "recheck_consent", {{"outcome", outcome_for("T")}});
    EXPECT_FALSE(a.ok);
    // With position 0, rfind matches only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(a.value["message"].get<std::string>().rfind("could not reach", 0), 0u)
        << a.value.dump();
    EXPECT_EQ(a.value["kind"], nullptr);
  }
  {
    kavro::test_support::LoopbackServer server;
    // The reply is valid JSON but its NDA has a text and no version, which must fail the command
    // instead of yielding an NDA without one.
    server.reply("/v1/builds/nda", {.body = R"({"nda":{"text":"words"}})"});
    TestState t(server.url(""));
    const auto a = invoke(t.state(), "recheck_consent", {{"outcome", outcome_for("T")}});
    EXPECT_EQ(a.value, Json({{"message", "the broker's NDA had no version"}, {"kind", nullptr}}));
  }
}

}  // namespace
}  // namespace kavro::commands
