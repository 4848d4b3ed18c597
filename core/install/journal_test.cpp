#include "core/install/journal.h"

#include <gtest/gtest.h>

#include "core/common/text.h"
#include "core/install/install_folder_fixture.h"

namespace kavro::install {
namespace {

using test_util::contents;
using test_util::Files;
using test_util::game_files;
using test_util::put_file;

TEST(JoinInstallPath, RefusesEverythingThatIsNotAPlainRelativePath) {
  const std::filesystem::path dir = "/games/g";
  const char* refused[] = {"",    "../x", "C:/x",   "/x",    "\\x", "\\\\server\\share\\x",
                           "./x", ".",    "a/../b", "a\\..", "a:b", "..",
                           "C:x", "//x",  ".\\a\\b"};
  for (const char* path : refused) {
    const auto joined = join_install_path(dir, path);
    ASSERT_FALSE(joined) << path;
    EXPECT_EQ(joined.error().kind, IoKind::Other);
    EXPECT_EQ(joined.error().text(),
              "refusing a path outside the install folder: " + text::debug_quote(path));
  }
  EXPECT_EQ(join_install_path(dir, "a\\..\\b").error().text(),
            "refusing a path outside the install folder: \"a\\\\..\\\\b\"");

  struct Accepted {
    const char* path;
    const char* joined;
  };
  const Accepted accepted[] = {
      {"Game.exe", "/games/g/Game.exe"}, {"a//b", "/games/g/a//b"},     {"a/./b", "/games/g/a/./b"},
      {"...", "/games/g/..."},           {"..a/.b", "/games/g/..a/.b"}, {"a/", "/games/g/a/"},
  };
  for (const Accepted& a : accepted) {
    const auto joined = join_install_path(dir, a.path);
    ASSERT_TRUE(joined) << a.path;
    EXPECT_EQ(joined->string(), a.joined);
  }
}

class JournalTest : public ::testing::Test {
 protected:
  // A pending file for `path`, as assemble_files leaves it.
  JournalEntry pending(const std::string& path, std::string_view bytes) {
    const auto from = layout::pending_path(dir_, next_++);
    put_file(from, bytes);
    return {path, from};
  }

  test_util::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
  std::size_t next_ = 0;
};

TEST_F(JournalTest, WrittenInThePrettyForm) {
  ASSERT_TRUE(write_journal(dir_, {{"a/b.txt", "/abs/pending/0"}, {"old.txt", std::nullopt}}));
  EXPECT_EQ(contents(layout::journal_path(dir_)),
            "{\n"
            "  \"schema\": \"kavro.install-journal/v1\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"path\": \"a/b.txt\",\n"
            "      \"from_staged\": \"/abs/pending/0\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"old.txt\",\n"
            "      \"from_staged\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(layout::journal_temp_path(dir_)));

  put_file(layout::journal_temp_path(dir_), "{\"entr");  // left by a crash while writing
  ASSERT_TRUE(write_journal(dir_, {}));
  EXPECT_EQ(contents(layout::journal_path(dir_)),
            "{\n  \"schema\": \"kavro.install-journal/v1\",\n  \"entries\": []\n}");
  EXPECT_FALSE(std::filesystem::exists(layout::journal_temp_path(dir_)));
}

TEST_F(JournalTest, NothingToReplayWithoutAJournalFile) {
  EXPECT_TRUE(replay_journal(dir_));
  ASSERT_TRUE(create_folders(layout::journal_path(dir_)));
  EXPECT_TRUE(replay_journal(dir_));
}

TEST_F(JournalTest, ReplayMovesReplacesAndDeletesThenRemovesTheJournal) {
  put_file(dir_ / "Game.exe", "old game");
  put_file(dir_ / "gone" / "deep" / "old.txt", "old");
  put_file(dir_ / "keep.txt", "kept");
  ASSERT_TRUE(write_journal(dir_, {pending("Game.exe", "new game"),
                                   pending("fresh/dir/new.txt", "new"),
                                   {"gone/deep/old.txt", std::nullopt},
                                   {"never/there.txt", std::nullopt}}));
  ASSERT_TRUE(replay_journal(dir_));
  EXPECT_EQ(game_files(dir_),
            (Files{{"Game.exe", "new game"}, {"fresh/dir/new.txt", "new"}, {"keep.txt", "kept"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "gone" / "deep"));  // emptied, not removed
  EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));
  EXPECT_TRUE(std::filesystem::is_empty(layout::pending_dir(dir_)));
}

// A crash can stop a replay after any entry; replaying the same journal from there must end the
// same way as one replay without a crash.
TEST_F(JournalTest, ReplayStoppedAfterAnyEntryFinishesTheSame) {
  for (std::size_t done = 0; done <= 3; ++done) {
    SCOPED_TRACE(done);
    test_util::TempFolder run;
    dir_ = run.path();
    next_ = 0;
    put_file(dir_ / "a.txt", "old a");
    put_file(dir_ / "b.txt", "old b");
    const std::vector<JournalEntry> entries = {
        pending("a.txt", "new a"), {"b.txt", std::nullopt}, pending("c/c.txt", "new c")};
    ASSERT_TRUE(write_journal(dir_, entries));
    for (std::size_t i = 0; i < done; ++i) {  // what the interrupted replay got through
      const auto target = dir_ / entries[i].path;
      std::filesystem::create_directories(target.parent_path());
      if (entries[i].from_staged) {
        std::filesystem::rename(*entries[i].from_staged, target);
      } else {
        std::filesystem::remove(target);
      }
    }
    ASSERT_TRUE(replay_journal(dir_));
    EXPECT_EQ(game_files(dir_), (Files{{"a.txt", "new a"}, {"c/c.txt", "new c"}}));
    EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));
  }
}

TEST_F(JournalTest, AFailingStepStopsTheReplayAndKeepsTheJournal) {
  struct Case {
    const char* name;
    JournalEntry bad;
    std::string message;  // empty: an operating-system error
  };
  const Case cases[] = {
      {"parent dir",
       {"../x", std::nullopt},
       "refusing a path outside the install folder: \"../x\""},
      {"drive", {"C:/x", std::nullopt}, "refusing a path outside the install folder: \"C:/x\""},
      {"root", {"/x", std::nullopt}, "refusing a path outside the install folder: \"/x\""},
      {"empty", {"", std::nullopt}, "refusing a path outside the install folder: \"\""},
      // A folder is not deleted as if it were a file.
      {"delete a folder", {"folder", std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_util::TempFolder run;
    dir_ = run.path();
    next_ = 0;
    put_file(dir_ / "folder" / "inside.txt", "x");
    const JournalEntry first = pending("first.txt", "1");
    ASSERT_TRUE(write_journal(dir_, {first, c.bad, pending("last.txt", "2")}));
    const auto replayed = replay_journal(dir_);
    ASSERT_FALSE(replayed);
    if (c.message.empty()) {
      EXPECT_NE(replayed.error().code, 0);
    } else {
      EXPECT_EQ(replayed.error().text(), c.message);
    }
    EXPECT_EQ(game_files(dir_), (Files{{"first.txt", "1"}, {"folder/inside.txt", "x"}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(layout::journal_path(dir_)));
  }
}

TEST_F(JournalTest, UnreadableJournalIsReportedAndLeftInPlace) {
  const std::string texts[] = {"{\"schema\": \"s\", \"entries\": [", "{\"schema\": \"s\"}",
                               "{\"schema\": \"s\", \"entries\": [{\"from_staged\": null}]}"};
  for (const std::string& text : texts) {
    put_file(layout::journal_path(dir_), text);
    const auto replayed = replay_journal(dir_);
    ASSERT_FALSE(replayed) << text;
    EXPECT_EQ(replayed.error().kind, IoKind::Other);
    EXPECT_EQ(replayed.error().text(), "reading " + layout::journal_path(dir_).string() + ": " +
                                           json::read_text<Journal>(text).error().message);
    EXPECT_EQ(contents(layout::journal_path(dir_)), text);
  }
}

TEST_F(JournalTest, OtherSchemasAndAMissingFromStagedAreRead) {
  put_file(dir_ / "old.txt", "old");
  put_file(layout::journal_path(dir_),
           R"({"schema": "kavro.install-journal/v0", "entries": [{"path": "old.txt"}]})");
  ASSERT_TRUE(replay_journal(dir_));
  EXPECT_TRUE(game_files(dir_).empty());
}

}  // namespace
}  // namespace kavro::install
