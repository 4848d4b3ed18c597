/*
 * Checks the exact bytes, the file modes and the replacing behaviour of the two files written
 * beside a game. The first tests pin the text of each file, with and without a campaign, and the
 * ticket's owner-only mode. The last one runs both writers over a set of things planted at the
 * file's name and looks at the name and at an outside file afterwards. Each test works in its own
 * TempFolder.
 */
#include "launcher/records/build_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/unique_fd.h"
#include "launcher/records/game_store.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::TempFolder;

// Counts from the Unix epoch, so a negative value is a time before 1970.
std::chrono::system_clock::time_point at_millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(BuildIdentity, FiveKeysWhenMadeAlone) {
  TempFolder dir;
  // Two levels that do not exist, so the write has to create the folder and its parent.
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
  // Five seconds before the epoch comes out as the epoch itself, not as 1969-12-31T23:59:55.
  EXPECT_EQ(BuildIdentity::make("p", "b", "x", at_millis(-5000)).installed_utc,
            "1970-01-01T00:00:00.000Z");
}

TEST(BuildIdentity, SixKeysThroughTheGameStoreAndRewrittenEachTime) {
  TempFolder dir;
  const GameStore store(dir.path() / "games.json");
  const auto game = store.add_game("Ash", "camp-1", "proj", "main", false);
  ASSERT_TRUE(game);
  ASSERT_TRUE(store.write_identity(*game, "b-1"));
  const std::string first = bytes_of(game->install_dir / "kavro-build.json");
  // This write stamps the real clock, so only the shape of the time can be checked: the twelve
  // characters after the T are those of a time such as "10:00:00.123".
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
  // Cuts from the last `: "` in the text, which belongs to installed_utc because that key is
  // written last; the 3 skips the colon, the space and the quote. The stamps have a fixed width,
  // so comparing them as text compares them as times. They may be equal, since both writes can
  // fall in the same millisecond.
  const auto stamp = [](const std::string& s) { return s.substr(s.rfind(": \"") + 3); };
  EXPECT_GE(stamp(second), stamp(first));
}

TEST(TicketFile, PrettyAndReadableByItsOwnerOnly) {
  TempFolder dir;
  const fs::path folder = dir.path() / "games" / "g";
  json::Value ticket = json::Value::object();
  ticket["schema"] = "kavro.broker-redemption/v1";
  // The quote inside the token must come out escaped, and the empty array and object below must
  // stay on one line as [] and {}.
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
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An older ticket left readable by others is narrowed when it is overwritten.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(write_ticket_file(folder, json::Value::object()));
  EXPECT_EQ(bytes_of(file), "{}");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An ordinary file stands where the parent folder would have to be, so the folder cannot be made
  // and the call must answer an error.
  ASSERT_TRUE(write_file(dir.path() / "blocked", ""));
  EXPECT_FALSE(write_ticket_file(dir.path() / "blocked" / "g", ticket));
}

// Whatever an attacker or an earlier program left at either file's name is replaced by the new
// file; a link there never carries the write (or the ticket's owner-only mode) to its target,
// and a FIFO never blocks it.
TEST(BuildIdentityAndTicketFiles, ReplaceWhateverStandsAtTheirNames) {
  struct File {
    const char* name;
    std::function<std::expected<void, IoError>(const fs::path& folder)> write;
    mode_t mode;  // 0: as the umask leaves it
  };
  const File files[] = {
      {"kavro-build.json",
       [](const fs::path& f) { return BuildIdentity::make("p", "b", "x").write(f); }, 0},
      {"kavro-ticket.json",
       [](const fs::path& f) { return write_ticket_file(f, json::Value::object()); }, 0600},
  };
  // `plant` returns void because the FIFO case uses ASSERT_EQ, which can only leave a void
  // function.
  struct Plant {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  const Plant plants[] = {
      {"a link to an outside file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"a link to a missing file",
       [](const fs::path& at, const fs::path& out) {
         fs::create_symlink(out.string() + "-none", at);
       }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const File& file : files) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(file.name) + " over " + p.what);
      // A new folder for each of the 2 x 3 = 6 pairs, so nothing planted for one pair is seen by
      // the next.
      TempFolder dir;
      const fs::path folder = dir.path() / "game";
      const fs::path outside = dir.path() / "outside";
      fs::create_directories(folder);
      ASSERT_TRUE(write_file(outside, "the tester's own file"));
      // Sets the mode outright, whatever the umask, so that the 0644 check at the end shows
      // whether a write changed it through the link.
      ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
      p.plant(folder / file.name, outside);
      // A write that opened the FIFO would wait for a reader: one comes after a while, so that
      // the fault fails the test instead of hanging it.
      auto written = std::async(std::launch::async, [&] { return file.write(folder); });
      if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the write blocked";
        // With O_NONBLOCK this open returns at once even if no writer is there, and it releases a
        // writer waiting in its own open. The descriptor lives until the wait is over, so the
        // writer does not lose its reader half way.
        UniqueFd reader(::open((folder / file.name).c_str(), O_RDONLY | O_NONBLOCK));
        written.wait();
      }
      ASSERT_TRUE(written.get());
      struct stat st {};
      // lstat looks at the name itself: a link left in place would show as a link here, where stat
      // would report the file behind it.
      ASSERT_EQ(::lstat((folder / file.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (file.mode != 0) {
        EXPECT_EQ(st.st_mode & 0777, file.mode);
      }
      EXPECT_NE(bytes_of(folder / file.name), "the tester's own file");
      EXPECT_EQ(bytes_of(outside), "the tester's own file");
      ASSERT_EQ(::stat(outside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      // A finished write leaves no temporary file among the game's files.
      EXPECT_THAT(test_support::names_ending(folder, ".tmp"), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace kavro::records
