#include "core/common/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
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

  testing::TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  testing::TempFolder elsewhere_;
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

}  // namespace
}  // namespace kavro
