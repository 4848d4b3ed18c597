#include "core/common/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "tests/support/dead_process.h"
#include "tests/support/temp_folder.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  test_support::TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  test_support::TempFolder elsewhere_;
};

// Whatever stands at the target's name is replaced by a regular file: never opened (a FIFO would
// block), never followed (a link would carry the bytes and the mode to its target).
TEST_F(FileOpsTest, ReplacesWhateverStandsAtTheName) {
  const fs::path outside = elsewhere_.path() / "outside";
  struct Case {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"an older file", [](const fs::path& at, const fs::path&) { (void)write_file(at, "old"); }},
      {"a link to an outside file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "none", at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "record.json";
    fs::remove(target);
    ASSERT_TRUE(write_file(outside, "outside words"));
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    c.plant(target, outside);
    ASSERT_TRUE(replace_file(target, ".tmp", "new", {.mode = 0600}));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(mode_of(target), S_IFREG | 0600);
    EXPECT_EQ(*read_file(outside), "outside words");
    EXPECT_EQ(mode_of(outside), S_IFREG | 0644);
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
  }
}

TEST_F(FileOpsTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  fs::create_directory(dir_ / "folder.json");
  const auto onto_folder = replace_file(dir_ / "folder.json", ".tmp", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.json"));
  EXPECT_EQ(names(), std::vector<std::string>{"folder.json"});

  const auto missing_folder = replace_file(dir_ / "no" / "b.json", ".tmp", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, IoKind::kNotFound);
}

TEST_F(FileOpsTest, ModesOfTheNewFile) {
  const fs::path path = dir_ / "a.bin";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(replace_file(path, ".part", "one"));
  EXPECT_EQ(mode_of(path), S_IFREG | (0666 & ~mask));
  ASSERT_TRUE(replace_file(path, ".part", "two", {.mode = 0755}));
  EXPECT_EQ(mode_of(path), S_IFREG | 0755);
  ASSERT_TRUE(replace_file(path, ".part", "three", {.mode = 0600}));
  EXPECT_EQ(mode_of(path), S_IFREG | 0600);
  EXPECT_EQ(*read_file(path), "three");
}

TEST_F(FileOpsTest, RemovingAFile) {
  ASSERT_TRUE(write_file(dir_ / "a", "x"));
  fs::create_symlink(elsewhere_.path(), dir_ / "link");
  EXPECT_TRUE(remove_file(dir_ / "a"));
  EXPECT_TRUE(remove_file(dir_ / "link"));
  EXPECT_TRUE(fs::is_directory(elsewhere_.path()));
  EXPECT_TRUE(remove_file(dir_ / "a"));
  EXPECT_TRUE(remove_file(dir_ / "no" / "a"));
  EXPECT_TRUE(names().empty());
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(remove_file(dir_ / "folder"));
}

// A writer in another process that stops in the middle of replace_file: before its rename, where
// it either dies (its temporary file is a leftover) or waits for a byte on `resume` and then
// finishes (a live writer).
class ChildWriter {
 public:
  ChildWriter(const fs::path& target, bool dies) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      struct StopBeforeRename : FileOps {
        int resume, ready;
        bool dies;
        int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
          char c = 0;
          (void)!::write(ready, &c, 1);
          if (dies) ::_exit(0);
          (void)!::read(resume, &c, 1);
          return FileOps::rename_at(from_dir, from, to_dir, to);
        }
      } ops;
      ops.resume = to_child[0];
      ops.ready = from_child[1];
      ops.dies = dies;
      const ScopedFileOps use(ops);
      ::_exit(replace_file(target, ".tmp", "the child's") ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    resume_ = UniqueFd(to_child[1]);
    char c = 0;
    EXPECT_EQ(::read(from_child[0], &c, 1), 1);  // the child's temporary file is complete
    ::close(from_child[0]);
    if (dies) {
      EXPECT_EQ(wait(), 0);
    }
  }
  // Lets a live writer finish; answers its exit status.
  int finish() {
    char c = 0;
    EXPECT_EQ(::write(resume_.get(), &c, 1), 1);
    return wait();
  }
  pid_t pid() const { return pid_; }

 private:
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  UniqueFd resume_;
};

TEST_F(FileOpsTest, TheNextWriterRemovesWhatAWriterThatDiedLeft) {
  const fs::path target = dir_ / "games.json";
  const ChildWriter died(target, true);
  ASSERT_EQ(names().size(), 1u);  // its temporary file, and no games.json
  EXPECT_TRUE(names()[0].starts_with(fmt::format("games.{}-", died.pid()))) << names()[0];
  EXPECT_TRUE(names()[0].ends_with(".json.tmp")) << names()[0];
  ASSERT_TRUE(replace_file(target, ".tmp", "mine", {.leftovers = Leftovers::kSameStem}));
  EXPECT_EQ(names(), std::vector<std::string>{"games.json"});
  EXPECT_EQ(*read_file(target), "mine");
}

// A writer in another process that is still at work keeps its file, and its rename still lands.
TEST_F(FileOpsTest, ALiveWritersTemporaryFileStays) {
  const fs::path target = dir_ / "games.json";
  ChildWriter live(target, false);
  ASSERT_TRUE(replace_file(target, ".tmp", "mine", {.leftovers = Leftovers::kAnyStem}));
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(live.finish(), 0);
  EXPECT_EQ(*read_file(target), "the child's");
  EXPECT_EQ(names(), std::vector<std::string>{"games.json"});
}

// Only names of the writer's own pattern are leftovers, and only when nobody writes them.
TEST_F(FileOpsTest, WhichTemporaryFilesCountAsADeadWritersLeftovers) {
  const pid_t dead = test_support::ended_process_id();
  ASSERT_EQ(::kill(dead, 0), -1);
  const auto name = [&](std::string_view stem, pid_t pid, std::string_view suffix) {
    return fmt::format("{}.{}-7{}", stem, pid, suffix);
  };
  struct Case {
    std::string name;
    bool same_stem_removes;
    bool any_stem_removes;
  };
  const std::vector<Case> cases = {
      {name("games", dead, ".json.tmp"), true, true},
      {name("other", dead, ".json.tmp"), false, true},
      {name("games", ::getpid(), ".json.tmp"), false, false},  // this process: a live writer
      {name("games", 1, ".json.tmp"), false, false},           // a process that runs
      {name("games", dead, ".txt.part"), false, false},        // another writer's suffix
      {fmt::format("games.{}.json.tmp", dead), false, false},  // no token
      {"games.json.tmp", false, false},
      {"games.0-1.json.tmp", false, false},
      {"games.99999999999999999999-1.json.tmp", false, false},
  };
  for (const Leftovers scope : {Leftovers::kSameStem, Leftovers::kAnyStem}) {
    SCOPED_TRACE(scope == Leftovers::kSameStem ? "same stem" : "any stem");
    for (const Case& c : cases) ASSERT_TRUE(write_file(dir_ / c.name, "left"));
    // A dead writer's file that someone holds locked: a writer of another process-id namespace.
    const std::string held = fmt::format("games.{}-8.json.tmp", dead);
    ASSERT_TRUE(write_file(dir_ / held, "left"));
    UniqueFd lock(::open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    // A link and a folder with a leftover's name are not files this writer made.
    const std::string link = name("games", dead + 1000000, ".json.tmp");
    fs::create_symlink(elsewhere_.path(), dir_ / link);
    const std::string folder = name("other", dead + 1000000, ".json.tmp");
    fs::create_directory(dir_ / folder);

    ASSERT_TRUE(replace_file(dir_ / "games.json", ".tmp", "x", {.leftovers = scope}));
    for (const Case& c : cases) {
      const bool removed = scope == Leftovers::kSameStem ? c.same_stem_removes : c.any_stem_removes;
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir_ / held));
    EXPECT_TRUE(fs::is_symlink(dir_ / link));
    EXPECT_TRUE(fs::is_directory(dir_ / folder));
    EXPECT_TRUE(fs::is_directory(elsewhere_.path()));
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace kavro
