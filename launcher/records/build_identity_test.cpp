#include "launcher/records/build_identity.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "launcher/records/game_store.h"
#include "launcher/records/test_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_util::bytes_of;
using test_util::TestFolder;

std::chrono::system_clock::time_point at_millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(BuildIdentity, FiveKeysWhenMadeAlone) {
  TestFolder dir;
  const fs::path folder = dir.path() / "not" / "yet";
  const BuildIdentity identity =
      BuildIdentity::make("proj", "main", "b-1", at_millis(1790589600123));
  ASSERT_TRUE(identity.write(folder));
  EXPECT_EQ(bytes_of(folder / "kavro-build.json"),
            "{\n"
            "  \"schema\": \"kavro.build-identity/v1\",\n"
            "  \"project_id\": \"proj\",\n"
            "  \"branch\": \"main\",\n"
            "  \"build_id\": \"b-1\",\n"
            "  \"installed_utc\": \"2026-09-28T10:00:00.123Z\"\n"
            "}");
  EXPECT_EQ(BuildIdentity::make("p", "b", "x", at_millis(-5000)).installed_utc,
            "1970-01-01T00:00:00.000Z");
}

TEST(BuildIdentity, SixKeysThroughTheGameStoreAndRewrittenEachTime) {
  TestFolder dir;
  const GameStore store(dir.path() / "games.json");
  const auto game = store.add_game("Ash", "camp-1", "proj", "main", false);
  ASSERT_TRUE(game);
  ASSERT_TRUE(store.write_identity(*game, "b-1"));
  const std::string first = bytes_of(game->install_dir / "kavro-build.json");
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         "\\{\n"
                         "  \"schema\": \"kavro.build-identity/v1\",\n"
                         "  \"project_id\": \"proj\",\n"
                         "  \"branch\": \"main\",\n"
                         "  \"build_id\": \"b-1\",\n"
                         "  \"campaign_id\": \"camp-1\",\n"
                         "  \"installed_utc\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z\"\n"
                         "\\}"));
  ASSERT_TRUE(store.write_identity(*game, "b-2"));
  const std::string second = bytes_of(game->install_dir / "kavro-build.json");
  EXPECT_NE(second.find("\"build_id\": \"b-2\""), std::string::npos);
  const auto stamp = [](const std::string& s) { return s.substr(s.rfind(": \"") + 3); };
  EXPECT_GE(stamp(second), stamp(first));
}

TEST(TicketFile, PrettyAndReadableByItsOwnerOnly) {
  TestFolder dir;
  const fs::path folder = dir.path() / "games" / "g";
  json::Value ticket = json::Value::object();
  ticket["schema"] = "kavro.broker-redemption/v1";
  ticket["upload_token"] = "tok\"en";
  ticket["marks"] = {{"a", true}, {"b", json::Value::array()}};
  ticket["empty"] = json::Value::object();
  ASSERT_TRUE(write_ticket_file(folder, ticket));
  const fs::path file = folder / "kavro-ticket.json";
  EXPECT_EQ(bytes_of(file),
            "{\n"
            "  \"schema\": \"kavro.broker-redemption/v1\",\n"
            "  \"upload_token\": \"tok\\\"en\",\n"
            "  \"marks\": {\n"
            "    \"a\": true,\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An older ticket left readable by others is narrowed when it is overwritten.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(write_ticket_file(folder, json::Value::object()));
  EXPECT_EQ(bytes_of(file), "{}");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_file(dir.path() / "blocked", ""));
  EXPECT_FALSE(write_ticket_file(dir.path() / "blocked" / "g", ticket));
}

}  // namespace
}  // namespace kavro::records
