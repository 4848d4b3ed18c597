/*
 * Runs the install journal against real temporary folders and checks the tree, the journal file
 * and the error text afterwards. Most tests put files in the pending folder, write a journal
 * naming them, replay it, then compare what is left with the expected build. Failures of the disk
 * are simulated by swapping in a FileOps whose calls set errno and return -1. The recovery part
 * goes further and runs a whole install over a folder left as a crash would leave it. The order
 * matters throughout: dir_ must name the folder in use before pending() is called, and pending
 * files must exist before the replay.
 */
#include "core/install/detail/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/text.h"
#include "core/install/detail/assemble.h"
#include "core/install/detail/commit.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/install_state.h"
#include "core/install/detail/staging.h"
#include "core/install/install.h"
#include "tests/support/install_folder_fixture.h"

namespace kavro::install {
namespace {

using test_support::contents;
using test_support::put_file;
using test_support::read_tree;
using test_support::Tree;

TEST(JoinInstallPath, RefusesEverythingThatIsNotAPlainRelativePath) {
  const std::filesystem::path dir = "/games/g";
  // Both slash kinds count as separators and a colon anywhere refuses the path, so "C:x" and "a:b"
  // fail as "C:/x" does. A ".." is refused at any depth, even where it would cancel out as in
  // "a/../b"; a "." is refused only as the first component.
  const char* refused[] = {"",    "../x", "C:/x",   "/x",    "\\x", "\\\\server\\share\\x",
                           "./x", ".",    "a/../b", "a\\..", "a:b", "..",
                           "C:x", "//x",  ".\\a\\b"};
  for (const char* path : refused) {
    // The check is purely lexical, so /games/g does not have to exist.
    const auto joined = join_install_path(dir, path);
    ASSERT_FALSE(joined) << path;
    EXPECT_EQ(joined.error().kind, IoKind::kOther);
    EXPECT_EQ(joined.error().text(),
              "refusing a path outside the install folder: " + text::debug_quote(path));
  }
  // The quoting doubles each backslash, so the message shows the three components of the path with
  // two backslashes between them.
  EXPECT_EQ(join_install_path(dir, "a\\..\\b").error().text(),
            "refusing a path outside the install folder: \"a\\\\..\\\\b\"");

  struct Accepted {
    const char* path;
    const char* joined;
  };
  // An accepted path is appended as written, without being normalised: "a//b" keeps its double
  // slash and "a/./b" its dot. Only a component that is exactly ".." is refused, which lets "..."
  // and "..a" through.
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

// One entry done by hand, as a replay that a crash then stopped had done it.
void carry_out(const std::filesystem::path& dir, const JournalEntry& entry) {
  // The journal itself is not touched, so a later replay still finds every entry listed and has to
  // notice which ones are done already.
  const auto target = dir / entry.path;
  std::filesystem::create_directories(target.parent_path());
  if (entry.from_staged) {
    // This overload throws on failure, so a setup that goes wrong fails the test instead of
    // passing unnoticed.
    std::filesystem::rename(*entry.from_staged, target);
  } else {
    // Removing a file that is absent is not an error here.
    std::filesystem::remove(target);
  }
}

// Tests that loop over cases point dir_ at a fresh folder and reset next_ in each round, so
// pending() follows dir_ and not folder_.
class JournalTest : public ::testing::Test {
 protected:
  // A pending file for `path`, as assemble_files leaves it.
  JournalEntry pending(const std::string& path, std::string_view bytes) {
    // Each call takes the next number. Braced lists are evaluated left to right, so entries built
    // in one list get rising numbers in journal order.
    const auto from = layout::pending_path(dir_, next_++);
    put_file(from, bytes);
    return {path, from};
  }

  // Must stay declared before dir_, which is initialised from it.
  test_support::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
  std::size_t next_ = 0;
};

TEST_F(JournalTest, WrittenInThePrettyForm) {
  ASSERT_TRUE(write_journal(dir_, {{"a/b.txt", "/abs/pending/0"}, {"old.txt", std::nullopt}}));
  // A deletion is written as an explicit null, while the absent state leaves no "state" key at
  // all. The text ends at the closing brace, without a newline.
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

  put_file(layout::journal_temp_path(dir_), "{\"entr");  // left by a crash while writing
  // The leftover temporary file must neither block this write nor leak into it, and a journal with
  // no entries is still a complete one.
  ASSERT_TRUE(write_journal(dir_, {}));
  EXPECT_EQ(contents(layout::journal_path(dir_)),
            "{\n  \"schema\": \"kavro.install-journal/v1\",\n  \"entries\": []\n}");
}

// An absent journal counts as success, which lets an install run start with a replay
// unconditionally.
TEST_F(JournalTest, NothingToReplayWithoutAJournalFile) {
  EXPECT_TRUE(replay_journal(dir_));
  ASSERT_TRUE(create_folders(layout::journal_path(dir_)));
  EXPECT_TRUE(replay_journal(dir_));
}

TEST_F(JournalTest, ReplayMovesReplacesAndDeletesThenRemovesTheJournal) {
  put_file(dir_ / "Game.exe", "old game");
  put_file(dir_ / "gone" / "deep" / "old.txt", "old");
  put_file(dir_ / "keep.txt", "kept");
  // Covers a replaced file, a new file whose folders must be created, a deletion, and a deletion
  // whose folder never existed. The last one succeeds because delete_entry opens the parent
  // without creating it and takes a missing parent as done.
  ASSERT_TRUE(write_journal(dir_, {pending("Game.exe", "new game"),
                                   pending("fresh/dir/new.txt", "new"),
                                   {"gone/deep/old.txt", std::nullopt},
                                   {"never/there.txt", std::nullopt}}));
  ASSERT_TRUE(replay_journal(dir_));
  EXPECT_EQ(read_tree(dir_),
            (Tree{{"Game.exe", "new game"}, {"fresh/dir/new.txt", "new"}, {"keep.txt", "kept"}}));
  // The tree comparison lists files only, so the emptied folder needs its own check. An ordinary
  // deletion unlinks the file and leaves its folders.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "gone" / "deep"));  // emptied, not removed
  EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));
  // Each move renames the pending file away, so the pending folder stays but holds nothing.
  EXPECT_TRUE(std::filesystem::is_empty(layout::pending_dir(dir_)));
}

// A build that turns a file into a folder, or a folder into a file: the write finds the old
// path in its way, which the journal deletes only later. A tester's own file in the old folder
// is never removed: the folder is moved aside, under a name beside it, and the replay goes on.
TEST_F(JournalTest, AFileBecomesAFolderAndAFolderBecomesAFile) {
  put_file(dir_ / "data", "old data file");
  put_file(dir_ / "levels" / "a" / "1.pak", "old level");
  put_file(dir_ / "levels" / "2.pak", "old level");
  // Writing "data/x.pak" first unlinks the file "data", because "data" is among the deletions.
  // Writing "levels" deletes "levels/2.pak" and "levels/a/1.pak", then removes "levels/a" before
  // "levels", since a folder goes only once empty. When the deletions get their own turn, "data"
  // is a folder and is skipped, and the paths under "levels" have a file as their parent, so they
  // count as done.
  ASSERT_TRUE(write_journal(dir_, {pending("data/x.pak", "new x"),
                                   pending("levels", "new file"),
                                   {"data", std::nullopt},
                                   {"levels/a/1.pak", std::nullopt},
                                   {"levels/2.pak", std::nullopt}}));
  const auto replayed = replay_journal(dir_);
  ASSERT_TRUE(replayed) << replayed.error().text();
  EXPECT_EQ(read_tree(dir_), (Tree{{"data/x.pak", "new x"}, {"levels", "new file"}}));
  EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));

  put_file(dir_ / "saves" / "old.sav", "old");
  put_file(dir_ / "saves" / "mine.txt", "the tester's");
  // Only old.sav is listed for deletion, so "saves" still holds mine.txt, cannot be removed as an
  // empty folder, and is renamed with its content.
  ASSERT_TRUE(write_journal(dir_, {pending("saves", "new file"), {"saves/old.sav", std::nullopt}}));
  ASSERT_TRUE(replay_journal(dir_));
  const Tree after = read_tree(dir_);
  // Two files come from the first half of the test, data/x.pak and levels; the others are the new
  // saves and the kept mine.txt.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.at("saves"), "new file");
  // The end of the moved folder's name is not fixed, so the file is found by the prefix and its
  // own name.
  const auto kept = std::find_if(after.begin(), after.end(), [](const auto& f) {
    return f.first.starts_with("saves.kavro-moved-") && f.first.ends_with("/mine.txt");
  });
  ASSERT_NE(kept, after.end());
  EXPECT_EQ(kept->second, "the tester's");
  EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));
}

// A crash can stop a replay after any entry; replaying the same journal from there must end the
// same way as one replay without a crash.
TEST_F(JournalTest, ReplayStoppedAfterAnyEntryFinishesTheSame) {
  // Zero means the crash came before any entry, three that it came after the last one but before
  // the journal was deleted.
  for (std::size_t done = 0; done <= 3; ++done) {
    SCOPED_TRACE(done);
    test_support::TempFolder run;
    dir_ = run.path();
    next_ = 0;
    put_file(dir_ / "a.txt", "old a");
    put_file(dir_ / "b.txt", "old b");
    const std::vector<JournalEntry> entries = {
        pending("a.txt", "new a"), {"b.txt", std::nullopt}, pending("c/c.txt", "new c")};
    ASSERT_TRUE(write_journal(dir_, entries));
    // With done at 1, pending file 0 is gone, so the replay skips that entry and keeps the "new a"
    // already in place. With done at 2, b.txt is absent and its deletion counts as done.
    for (std::size_t i = 0; i < done; ++i) carry_out(dir_, entries[i]);  // before the crash
    ASSERT_TRUE(replay_journal(dir_));
    EXPECT_EQ(read_tree(dir_), (Tree{{"a.txt", "new a"}, {"c/c.txt", "new c"}}));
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
      // Only this folder's own pending files are ever moved into the game.
      {"pending file elsewhere",
       {"x", std::filesystem::path("/etc/passwd")},
       "refusing a pending file outside the install folder: \"/etc/passwd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder run;
    dir_ = run.path();
    next_ = 0;
    // An unrelated file, to show that a stopped replay leaves other content alone.
    put_file(dir_ / "folder" / "inside.txt", "x");
    const JournalEntry first = pending("first.txt", "1");
    // Writing accepts the bad entry, since paths are checked only on replay. It stands between two
    // good ones to show where the replay stops.
    ASSERT_TRUE(write_journal(dir_, {first, c.bad, pending("last.txt", "2")}));
    const auto replayed = replay_journal(dir_);
    ASSERT_FALSE(replayed);
    if (c.message.empty()) {
      EXPECT_NE(replayed.error().code, 0);
    } else {
      EXPECT_EQ(replayed.error().text(), c.message);
    }
    // Each entry is checked just before it is carried out, not all of them up front. So first.txt
    // is already moved when the bad entry is met, and last.txt never leaves the pending folder.
    EXPECT_EQ(read_tree(dir_), (Tree{{"first.txt", "1"}, {"folder/inside.txt", "x"}}));
    // The same journal can be replayed again: the first entry would then be skipped, as its
    // pending file is gone.
    EXPECT_TRUE(std::filesystem::is_regular_file(layout::journal_path(dir_)));
  }
}

// The folders a replay changed are flushed side by side; one that fails still stops the replay
// with its own error, and the journal stays for the next run.
TEST_F(JournalTest, AFolderThatCannotBeFlushedStopsTheReplayAndKeepsTheJournal) {
  // Only a descriptor reaches sync, so the folder's name is looked up through /proc, which ties
  // this test to Linux. Other folders are recorded and really flushed.
  struct FailingFolderFlush : FileOps {
    std::mutex mutex;
    std::set<std::string> flushed;
    int sync(int fd) override {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const std::string name = std::filesystem::read_symlink(link).filename().string();
      if (name == "f7") {
        errno = EIO;
        return -1;
      }
      // Flushes may arrive from several threads at once, and the set needs the lock. It is held
      // until the function returns, so the real flushes run one at a time here.
      std::lock_guard lock(mutex);
      flushed.insert(name);
      return FileOps::sync(fd);
    }
  };
  std::vector<JournalEntry> entries;
  // Each file goes into a folder of its own, f0 to f11, so the replay has at least twelve changed
  // folders to flush.
  for (int i = 0; i < 12; ++i) entries.push_back(pending(fmt::format("f{}/x", i), "x"));
  // Written before the failing operations are installed, so only the replay meets them.
  ASSERT_TRUE(write_journal(dir_, entries));
  FailingFolderFlush ops;
  {
    ScopedFileOps scoped(ops);
    const auto replayed = replay_journal(dir_);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().code, EIO);
  }
  // The journal is deleted only after every changed folder has been flushed; deleting it earlier
  // could lose moves in a crash with nothing left to redo them.
  EXPECT_TRUE(std::filesystem::is_regular_file(layout::journal_path(dir_)));
  for (int i = 0; i < 12; ++i) {
    if (i != 7) {
      // One failure must not keep the other folders from being flushed.
      EXPECT_TRUE(ops.flushed.contains(fmt::format("f{}", i))) << i;
    }
  }
}

TEST_F(JournalTest, UnreadableJournalIsReportedAndLeftInPlace) {
  // In turn: JSON cut off in the middle, a journal without "entries", and an entry without "path".
  // All three are required for a journal to be read.
  const std::string texts[] = {"{\"schema\": \"s\", \"entries\": [", "{\"schema\": \"s\"}",
                               "{\"schema\": \"s\", \"entries\": [{\"from_staged\": null}]}"};
  for (const std::string& text : texts) {
    put_file(layout::journal_path(dir_), text);
    const auto replayed = replay_journal(dir_);
    ASSERT_FALSE(replayed) << text;
    EXPECT_EQ(replayed.error().kind, IoKind::kOther);
    // The parser's own message is computed with the same reader, so only the text around it is
    // pinned here.
    EXPECT_EQ(replayed.error().text(), "reading " + layout::journal_path(dir_).string() + ": " +
                                           json::read_text<Journal>(text).error().message);
    // replay_journal reports a refused journal but drops the refused flag; setting the file aside
    // is left to replay_or_set_aside.
    EXPECT_EQ(contents(layout::journal_path(dir_)), text);
  }
}

// A journal that can never replay is moved aside once, with the reason; a failure of the disk
// leaves it for the next run.
TEST_F(JournalTest, ARefusedJournalIsMovedAsideOnceAndAFailingDiskKeepsIt) {
  struct FailRenames : FileOps {
    int rename_at(int, const char*, int, const char*) override {
      // The replay builds its error from errno right after the call, so errno has to be set along
      // with the -1.
      errno = EIO;
      return -1;
    }
  };
  struct Case {
    const char* name;
    std::string journal;  // empty: a good journal on a disk whose renames fail
    std::string reason;
  };
  const std::string outside = "\"/etc/passwd\"";
  const Case cases[] = {
      {"unreadable JSON", "{\"schema\": \"s\", \"entries\": [", "reading "},
      {"refused path", R"({"schema": "s", "entries": [{"path": "../x", "from_staged": null}]})",
       "refusing a path outside the install folder: \"../x\""},
      {"refused pending file",
       R"({"schema": "s", "entries": [{"path": "x", "from_staged": "/etc/passwd"}]})",
       "refusing a pending file outside the install folder: " + outside},
      {"a failing disk", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder run;
    dir_ = run.path();
    next_ = 0;
    if (c.journal.empty()) {
      ASSERT_TRUE(write_journal(dir_, {pending("a.txt", "new a")}));
    } else {
      put_file(layout::journal_path(dir_), c.journal);
    }
    const std::string written = contents(layout::journal_path(dir_));
    FailRenames fail;
    // Optional so that one row alone runs with failing renames; it is reset straight after the
    // call, before the folder is examined.
    std::optional<ScopedFileOps> failing;
    if (c.journal.empty()) failing.emplace(fail);
    // The first three rows fail in a way that no repeat can cure, so the journal is renamed. The
    // disk error is returned as it is, before any attempt to move the journal.
    const auto replayed = replay_or_set_aside(dir_);
    failing.reset();
    ASSERT_FALSE(replayed);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(layout::engine_dir(dir_))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("journal.json.kavro-moved-")) aside.push_back(name);
    }
    if (c.journal.empty()) {
      EXPECT_EQ(replayed.error().code, EIO);
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(contents(layout::journal_path(dir_)), written);
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(replayed.error().text().starts_with(c.reason)) << replayed.error().text();
    // The message ends with the bare name of the moved file, not its path, so a reader can find it
    // in the engine folder.
    EXPECT_TRUE(replayed.error().text().ends_with("; the journal was moved aside to " + aside[0]))
        << replayed.error().text();
    EXPECT_EQ(contents(layout::engine_dir(dir_) / aside[0]), written);
    EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir_)));
    // With the journal renamed there is nothing to replay, so one bad journal cannot block every
    // later run.
    EXPECT_TRUE(replay_or_set_aside(dir_));  // reported once
  }
}

// Each refused journal is kept aside for a person to look at, but only the latest few.
TEST_F(JournalTest, OnlyTheLatestJournalsSetAsideAreKept) {
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    // The final digit tells the journals apart, and the unclosed list makes each one unreadable.
    put_file(layout::journal_path(dir_), "{\"schema\": \"s\", \"entries\": [" + std::to_string(i));
    ASSERT_FALSE(replay_or_set_aside(dir_));
  }
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(layout::engine_dir(dir_))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("journal.json.kavro-moved-")) kept.push_back(contents(e.path()));
  }
  // Directory order is unspecified. The texts differ only in the last digit, so sorting them
  // restores the order of writing.
  std::sort(kept.begin(), kept.end());
  // Three are kept. The fourth call finds four set aside and removes the oldest, number 0; the
  // fifth and sixth remove 1 and 2.
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"schema\": \"s\", \"entries\": [3",
                                            "{\"schema\": \"s\", \"entries\": [4",
                                            "{\"schema\": \"s\", \"entries\": [5"}));
}

// The journal names pending files by the path its run used; the same install folder reached by
// another spelling of its path still replays.
TEST_F(JournalTest, AnotherSpellingOfTheSameFolderStillReplays) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Picks the spelling used for the pending path inside the journal; the other pointer picks the
    // one handed to the replay.
    fs::path (*written)(const fs::path& real, const fs::path& link);
    fs::path (*replayed)(const fs::path& real, const fs::path& link);
  };
  // In the linked rows one side says home/game and the other real/game, so comparing the
  // normalised text cannot match. They pass because both parents are the same folder by device and
  // inode.
  const Case cases[] = {
      {"trailing slash", [](const fs::path& r, const fs::path&) { return r; },
       [](const fs::path& r, const fs::path&) { return fs::path(r.string() + "/"); }},
      {"relative path", [](const fs::path& r, const fs::path&) { return r; },
       [](const fs::path&, const fs::path&) { return fs::path("real/game"); }},
      {"written through a linked home", [](const fs::path&, const fs::path& l) { return l; },
       [](const fs::path& r, const fs::path&) { return r; }},
      {"replayed through a linked home", [](const fs::path& r, const fs::path&) { return r; },
       [](const fs::path&, const fs::path& l) { return l; }},
  };
  // The working directory belongs to the whole process. It is put back right after the replay,
  // before any assertion can leave the test.
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder run;
    const fs::path real = run.path() / "real" / "game";
    fs::create_directories(real);
    fs::create_symlink(run.path() / "real", run.path() / "home");
    const fs::path link = run.path() / "home" / "game";
    put_file(layout::pending_path(real, 0), "new game");
    // The journal file always goes to the real folder; only the pending path inside it varies.
    ASSERT_TRUE(
        write_journal(real, {{"Game.exe", layout::pending_path(c.written(real, link), 0)}}));
    fs::current_path(run.path());
    const auto replayed = replay_journal(c.replayed(real, link));
    fs::current_path(cwd);
    ASSERT_TRUE(replayed) << replayed.error().text();
    EXPECT_EQ(read_tree(real), (Tree{{"Game.exe", "new game"}}));
    EXPECT_FALSE(fs::exists(layout::journal_path(real)));
  }
}

// The schema text is read but not compared with the current one, and a missing from_staged means
// the same as null, a deletion. That is why old.txt is gone afterwards.
TEST_F(JournalTest, OtherSchemasAndAMissingFromStagedAreRead) {
  put_file(dir_ / "old.txt", "old");
  put_file(layout::journal_path(dir_),
           R"({"schema": "kavro.install-journal/v0", "entries": [{"path": "old.txt"}]})");
  ASSERT_TRUE(replay_journal(dir_));
  EXPECT_TRUE(read_tree(dir_).empty());
}

// The install folder across an interrupted install. Each row leaves the folder as a crash at
// that point would (built with the same operations, stopped there), then the next run goes
// through these modules in the install run's order and must end with the new build in place.
namespace recovery {

using session_format::BuildManifest;
using test_support::TestBuild;

struct RunOutcome {
  bool up_to_date = false;
  // Every chunk that did not have to be fetched, including those recovered from the installed
  // build's files, not just those found in staging.
  std::size_t chunks_already_staged = 0;
  std::size_t chunks_fetched = 0;
};

// The install run's use of the folder, in its order; the build's own chunk bytes stand in for
// the download.
[[nodiscard]] std::expected<RunOutcome, std::string> run_install(const std::filesystem::path& dir,
                                                                 const TestBuild& build,
                                                                 std::uint64_t seq) {
  // Comes before the state is loaded, because a journal may carry a state that its replay saves;
  // loading first could see the older build.
  if (auto r = replay_journal(dir); !r) return std::unexpected(r.error().text());
  auto state = load_install_state(dir);
  if (!state) return std::unexpected(state.error().text());
  RunOutcome out;
  // Only the sequence number is compared. Returning here touches neither staging nor files, which
  // is why staging survives in the last row.
  if (*state && (*state)->seq == seq) {
    out.up_to_date = true;
    return out;
  }
  // Chunks not staged are looked for in this build's own files first, as the run does.
  std::vector<std::string> missing;
  for (const auto& [hash, bytes] : build.chunk_bytes) {
    if (!is_staged(dir, hash, bytes.size())) missing.push_back(hash);
  }
  auto left = restage_from_build(dir, build.manifest, std::move(missing), new_cancel_flag());
  if (!left) return std::unexpected(install_error_message(left.error()));
  // What remains could be found neither in staging nor in the build's files, so it has to be
  // fetched.
  for (const std::string& hash : left->missing) {
    if (auto w = write_staged(dir, hash, build.chunk_bytes.at(hash)); !w) {
      return std::unexpected(w.error().text());
    }
    ++out.chunks_fetched;
  }
  out.chunks_already_staged = build.chunk_bytes.size() - out.chunks_fetched;
  // Null on a first install. Otherwise it points into state, which must outlive the assembly.
  const BuildManifest* old_manifest = *state ? &(*state)->manifest : nullptr;
  auto assembled = assemble_files(dir, old_manifest, build.manifest, new_cancel_flag());
  if (!assembled) return std::unexpected(install_error_message(assembled.error()));
  const InstallState next{"", "proj", "main", seq, build.manifest};
  if (auto c = commit_build(dir, prepare_commit(std::move(assembled->entries), next)); !c) {
    return std::unexpected(c.error().text());
  }
  return out;
}

// Together with kNewFiles this gives one unchanged file, two changed ones, one removed and two
// added, among them an empty file and one in new folders.
const std::vector<std::pair<std::string, std::string>> kOldFiles = {
    {"Game.exe", "MZ old game body"},
    {"data/keep.bin", "unchanged bytes"},
    {"data/change.txt", "before"},
    {"data/old/removed.txt", "to be removed"},
};
const std::vector<std::pair<std::string, std::string>> kNewFiles = {
    {"Game.exe", "MZ new game body, longer"},
    {"data/keep.bin", "unchanged bytes"},
    {"data/change.txt", "after!"},
    {"new/deep/added.txt", "added"},
    {"empty.txt", ""},
};

std::vector<JournalEntry> assemble_new(const std::filesystem::path& dir, const TestBuild& old_build,
                                       const TestBuild& new_build) {
  test_support::stage_all(dir, new_build);
  auto assembled = assemble_files(dir, &old_build.manifest, new_build.manifest, new_cancel_flag());
  // The fatal form of the check cannot be used in a function that returns a value, so a failure is
  // recorded and an empty list returned.
  EXPECT_TRUE(assembled);
  return assembled ? assembled->entries : std::vector<JournalEntry>{};
}

void commit_new(const std::filesystem::path& dir, const TestBuild& old_build,
                const TestBuild& new_build) {
  // No state is passed, so the replay puts the new files in place while the saved state still
  // names the old build.
  ASSERT_TRUE(write_journal(dir, assemble_new(dir, old_build, new_build)));
  ASSERT_TRUE(replay_journal(dir));
}

struct Row {
  const char* interrupted;
  void (*leave)(const std::filesystem::path& dir, const TestBuild& old_build,
                const TestBuild& new_build);
  bool up_to_date;
  bool all_staged;  // every chunk of the new build was staged before the crash
  bool staging_stays;
};

const Row kRows[] = {
    {"while chunks are staged",
     [](const std::filesystem::path& dir, const TestBuild&, const TestBuild& next) {
       // Starts with true, so of n chunks (n + 1) / 2 are staged: three out of five. The rest have
       // only a one-byte part file.
       bool stage = true;
       for (const auto& [hash, bytes] : next.chunk_bytes) {
         if (stage) {
           ASSERT_TRUE(write_staged(dir, hash, bytes));
           put_file(layout::staged_part_path(dir, hash), "stale");  // a rewrite cut short
         } else {
           put_file(layout::staged_part_path(dir, hash), bytes.substr(0, 1));
         }
         stage = !stage;
       }
     },
     false, false, false},
    {"during assemble_files",
     [](const std::filesystem::path& dir, const TestBuild&, const TestBuild& next) {
       test_support::stage_all(dir, next);
       // At 43 bytes this is longer than any new file, the longest being 24, so reusing the file
       // without truncating it would leave a wrong tail.
       put_file(layout::pending_path(dir, 0), "a partial file far longer than the real one");
       put_file(layout::pending_path(dir, 2), "af");
     },
     false, true, false},
    {"while the journal is written",
     [](const std::filesystem::path& dir, const TestBuild& old_build, const TestBuild& next) {
       const auto entries = assemble_new(dir, old_build, next);
       // Only the temporary file exists, cut at 60 characters. The next run finds no journal and
       // has to assemble again.
       put_file(layout::journal_temp_path(dir),
                json::to_pretty(Journal{"kavro.install-journal/v1", entries, std::nullopt})
                    .substr(0, 60));
     },
     false, true, false},
    {"during the replay that commits",
     [](const std::filesystem::path& dir, const TestBuild& old_build, const TestBuild& next) {
       const auto entries = assemble_new(dir, old_build, next);
       // The entries done by hand are not a run from the start: the last is done while some before
       // it may not be. The replay copes because it judges each entry by what is on disk.
       ASSERT_TRUE(write_journal(dir, entries));
       // The crash came after the first two moves and the deletion, which comes last.
       for (std::size_t i : {std::size_t{0}, std::size_t{1}, entries.size() - 1}) {
         carry_out(dir, entries[i]);
       }
     },
     false, true, false},
    {"after the replay, before the state is saved", commit_new, false, true, false},
    {"while the state is written",
     [](const std::filesystem::path& dir, const TestBuild& old_build, const TestBuild& next) {
       commit_new(dir, old_build, next);
       // The unfinished text is in the temporary file only, so the saved state still has sequence
       // 1 and the next run installs again.
       put_file(layout::state_temp_path(dir), "{\n  \"schema\": \"kavro.inst");
     },
     false, true, false},
    {"after the state is saved, before staging is removed",
     [](const std::filesystem::path& dir, const TestBuild& old_build, const TestBuild& next) {
       commit_new(dir, old_build, next);
       // Sequence 2 is the one the next run asks for, so that run stops as up to date.
       ASSERT_TRUE(save_install_state(dir, {"", "proj", "main", 2, next.manifest}));
     },
     true, true, true},
};

TEST(InterruptedInstall, TheNextRunEndsWithTheNewBuild) {
  const TestBuild old_build = test_support::make_build("b1", kOldFiles);
  const TestBuild new_build = test_support::make_build("b2", kNewFiles);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.interrupted);
    test_support::TempFolder folder;
    const auto& dir = folder.path();
    // The old build is installed by the same sequence of steps, so each row starts from a folder
    // with a saved state of sequence 1.
    ASSERT_TRUE(run_install(dir, old_build, 1));
    ASSERT_EQ(read_tree(dir), Tree(kOldFiles.begin(), kOldFiles.end()));

    // A fatal assertion inside a row leaves only that function, so the run below still takes place
    // and the failure is reported all the same.
    row.leave(dir, old_build, new_build);
    const auto outcome = run_install(dir, new_build, 2);
    ASSERT_TRUE(outcome) << outcome.error();

    EXPECT_EQ(outcome->up_to_date, row.up_to_date);
    if (!row.up_to_date) {
      EXPECT_EQ(outcome->chunks_already_staged + outcome->chunks_fetched,
                new_build.chunk_bytes.size());
      if (row.all_staged) {
        EXPECT_EQ(outcome->chunks_fetched, 0u);
      } else {
        // A lower bound, as chunks can also be recovered from installed files, such as the
        // unchanged data/keep.bin.
        EXPECT_GE(outcome->chunks_already_staged, (new_build.chunk_bytes.size() + 1) / 2);
      }
    }
    EXPECT_EQ(read_tree(dir), Tree(kNewFiles.begin(), kNewFiles.end()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "old"));  // emptied, kept
    const auto state = load_install_state(dir);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->seq, 2u);
    EXPECT_EQ((*state)->manifest, new_build.manifest);
    EXPECT_FALSE(std::filesystem::exists(layout::journal_path(dir)));
    EXPECT_FALSE(std::filesystem::exists(layout::journal_temp_path(dir)));
    EXPECT_FALSE(std::filesystem::exists(layout::state_temp_path(dir)));
    // A run that commits is expected to remove staging; one that finds the build up to date leaves
    // it.
    EXPECT_EQ(std::filesystem::exists(layout::staging_dir(dir)), row.staging_stays);
  }
}

}  // namespace recovery

}  // namespace
}  // namespace kavro::install
