#include "launcher/commands/consent_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/hash.h"
#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;
using testing::invoke;
using testing::TestState;

const std::string kNda = "  Keep it secret.\r\nLine two\n";
const std::string kNotice = "We collect crash logs.\n";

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
  std::ofstream(t.home() / "nda" / (game.id + ".txt"), std::ios::binary)
      << "  Keep it secreT.\r\nLine two\n";
  EXPECT_EQ(invoke(s, "nda_copy", {{"id", game.id}}).value, nullptr);
  fs::remove(t.home() / "privacy-notice" / (game.id + ".txt"));
  EXPECT_EQ(invoke(s, "privacy_notice_copy", {{"id", game.id}}).value, nullptr);
  EXPECT_EQ(invoke(s, "privacy_notice_copy", {{"id", "unknown"}}).value, nullptr);

  // A stray copy file for a game that has no NDA record is not shown.
  auto plain = s.game_store.add_game("Plain", "c2", "proj", "beta", false);
  ASSERT_TRUE(plain.has_value());
  fs::create_directories(t.home() / "nda");
  std::ofstream(t.home() / "nda" / (plain->id + ".txt")) << kNda;
  EXPECT_EQ(invoke(s, "nda_copy", {{"id", plain->id}}).value, nullptr);
}

}  // namespace
}  // namespace kavro::commands
