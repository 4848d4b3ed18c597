/*
 * Exercises staging against real files in a temporary folder: chunks are written, looked up, read
 * back and removed through the calls that take the install folder. GoogleTest builds a new fixture
 * for each test, so a test starts without a staging folder and plants its own leftovers, links or
 * stray files first. Results are then checked twice over, through the staging calls and by looking
 * at the disk directly. One test swaps the file operations to force the fallback, and another runs
 * writers in parallel.
 */
#include "core/install/detail/staging.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/file_ops.h"
#include "core/common/text.h"
#include "tests/support/install_folder_fixture.h"

namespace kavro::install {
namespace {

using test_support::contents;
using test_support::put_file;

class StagingTest : public ::testing::Test {
 protected:
  // Must stay ahead of dir_, which is initialised from it; members are set up in declaration
  // order.
  test_support::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
  // The hash of the five bytes "chunk", hence the size 5 passed to is_staged throughout.
  std::string hash_ = blake3_hex("chunk");
};

TEST_F(StagingTest, WrittenWholeThroughAPartFileAndReadBack) {
  EXPECT_FALSE(is_staged(dir_, hash_, 5));
  const auto never = read_staged(dir_, hash_);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, IoKind::kNotFound);

  // write_staged checks the form of the hash, not that the bytes match it, so "first" is accepted
  // here. Both texts are 5 bytes long, so only the read below can tell which one stands.
  ASSERT_TRUE(write_staged(dir_, hash_, "first"));
  ASSERT_TRUE(write_staged(dir_, hash_, "chunk"));  // a second write replaces the first
  EXPECT_TRUE(is_staged(dir_, hash_, 5));
  EXPECT_FALSE(is_staged(dir_, hash_, 6));  // cut short or grown: not the chunk
  EXPECT_EQ(*read_staged(dir_, hash_), "chunk");
  EXPECT_EQ(contents(layout::staging_dir(dir_) / hash_), "chunk");
  EXPECT_FALSE(std::filesystem::exists(layout::staged_part_path(dir_, hash_)));

  // An empty chunk is still a staged chunk: a file of size 0 must not read as a missing one.
  ASSERT_TRUE(write_staged(dir_, blake3_hex(""), ""));
  EXPECT_TRUE(is_staged(dir_, blake3_hex(""), 0));
  EXPECT_EQ(*read_staged(dir_, blake3_hex("")), "");
}

// Where the file system offers no unnamed files, or there is no /proc to name one through, a
// named temporary file does the same; no temporary file is left either way.
TEST_F(StagingTest, WrittenTheSameWithoutUnnamedFiles) {
  // Fails the two calls an unnamed file depends on, each with the errno set for it; 0 leaves that
  // call to the real implementation.
  struct Refusing : FileOps {
    int open_errno = 0;
    int link_errno = 0;
    int open_at(int dir, const char* name, int flags, mode_t mode) override {
      // O_TMPFILE contains the O_DIRECTORY bit on Linux, so the whole mask is compared; a plain
      // non-zero test would also refuse ordinary folder opens.
      if (open_errno != 0 && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = open_errno;
        return -1;
      }
      return FileOps::open_at(dir, name, flags, mode);
    }
    int link_open(int fd, int dir, const char* name) override {
      if (link_errno != 0) {
        errno = link_errno;
        return -1;
      }
      return FileOps::link_open(fd, dir, name);
    }
  };
  struct Row {
    const char* name;
    int open_errno;
    int link_errno;
  };
  // Kernels that do not know O_TMPFILE see a folder opened for writing and answer EISDIR. In the
  // last row the unnamed file opens but cannot be given a name.
  for (const Row row : {Row{"unnamed files", 0, 0}, Row{"none offered", EOPNOTSUPP, 0},
                        Row{"an old kernel", EISDIR, 0}, Row{"no /proc", 0, ENOENT}}) {
    SCOPED_TRACE(row.name);
    Refusing ops;
    ops.open_errno = row.open_errno;
    ops.link_errno = row.link_errno;
    const ScopedFileOps use(ops);
    // Different bytes in each row give a different hash, so a file left by an earlier row cannot
    // satisfy the read.
    const std::string bytes = std::string("chunk of ") + row.name;
    ASSERT_TRUE(write_staged(dir_, blake3_hex(bytes), bytes));
    EXPECT_EQ(*read_staged(dir_, blake3_hex(bytes)), bytes);
    for (const auto& e : std::filesystem::directory_iterator(layout::staging_dir(dir_))) {
      EXPECT_FALSE(e.path().string().ends_with(std::string(layout::kPartSuffix))) << e.path();
    }
  }
}

TEST_F(StagingTest, LeftoverPartFilesAndFoldersNeverCountAsStaged) {
  put_file(layout::staged_part_path(dir_, hash_), "half a ch");
  EXPECT_FALSE(is_staged(dir_, hash_, 5));
  EXPECT_FALSE(read_staged(dir_, hash_));
  // Now a folder bears the chunk's own name: the lookup finds an entry, but not a regular file.
  ASSERT_TRUE(create_folders(layout::staged_path(dir_, hash_)));
  EXPECT_FALSE(is_staged(dir_, hash_, 5));
}

// Hashes become file names, so anything but the manifest's hash form is refused before the
// file system sees it.
TEST_F(StagingTest, TextsThatAreNotChunkHashesAreRefused) {
  // Besides the empty text and the path: upper-case digits, 63 digits, 65 digits, and a text of
  // the right 64 characters whose first is a slash.
  const std::string not_hashes[] = {
      "",          "../../escape",       std::string(64, 'A'), hash_.substr(1),
      hash_ + "0", "/" + hash_.substr(1)};
  put_file(dir_ / "escape", "outside");
  for (const std::string& name : not_hashes) {
    const auto written = write_staged(dir_, name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().kind, IoKind::kInvalidInput);
    EXPECT_EQ(written.error().text(), "invalid chunk hash " + kavro::text::debug_quote(name));
    EXPECT_FALSE(read_staged(dir_, name));
    EXPECT_FALSE(is_staged(dir_, name, 1));
  }
  EXPECT_EQ(contents(dir_ / "escape"), "outside");
  // write_staged refuses the name before it would create the folder, and the two lookups open it
  // without creating it.
  EXPECT_FALSE(std::filesystem::exists(layout::staging_dir(dir_)));
}

TEST_F(StagingTest, WorkersStagingAtOnceIntoAFreshFolder) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 16; ++i) hashes.push_back(blake3_hex(std::to_string(i)));
  std::vector<std::thread> workers;
  // Not vector<bool>, whose packed bits would make neighbouring workers write to the same memory.
  // Sized up front, so each thread writes only its own element.
  std::vector<int> ok(hashes.size(), 0);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // The index is captured by value because the loop moves on while the worker runs.
    workers.emplace_back(
        [&, i] { ok[i] = write_staged(dir_, hashes[i], std::to_string(i)).has_value(); });
  }
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(*read_staged(dir_, hashes[i]), std::to_string(i));
  }
}

TEST_F(StagingTest, RemoveStagingTakesEverythingAndIsFineWithNothing) {
  EXPECT_TRUE(remove_staging(dir_));
  ASSERT_TRUE(write_staged(dir_, hash_, "chunk"));
  put_file(layout::staged_part_path(dir_, blake3_hex("other")), "half");
  put_file(layout::staging_dir(dir_) / "nested" / "stray", "x");
  ASSERT_TRUE(remove_staging(dir_));
  EXPECT_FALSE(std::filesystem::exists(layout::staging_dir(dir_)));
  EXPECT_FALSE(is_staged(dir_, hash_, 5));

  // A plain file of that name makes remove_staging succeed without touching it, whereas
  // write_staged replaces such a file.
  put_file(layout::staging_dir(dir_), "a file, not a staging folder");
  EXPECT_TRUE(remove_staging(dir_));
  EXPECT_TRUE(std::filesystem::is_regular_file(layout::staging_dir(dir_)));
}

TEST_F(StagingTest, AStagingLinkIsNotFollowed) {
  test_support::TempFolder elsewhere;
  put_file(elsewhere.path() / "keep", "kept");
  std::filesystem::create_directory_symlink(elsewhere.path(), layout::staging_dir(dir_));
  EXPECT_TRUE(remove_staging(dir_));
  EXPECT_EQ(contents(elsewhere.path() / "keep"), "kept");
}

// The staging folder's name is the engine's alone: whatever stands there is replaced, never
// followed, so no stray file wedges the folder.
TEST_F(StagingTest, AFileOrLinkWhereTheStagingFolderBelongsIsReplaced) {
  test_support::TempFolder elsewhere;
  put_file(layout::staging_dir(dir_), "a file");
  ASSERT_TRUE(write_staged(dir_, hash_, "chunk"));
  EXPECT_TRUE(is_staged(dir_, hash_, 5));
  // Clears the real folder so that a link can take its name.
  ASSERT_TRUE(remove_staging(dir_));
  std::filesystem::create_directory_symlink(elsewhere.path(), layout::staging_dir(dir_));
  ASSERT_TRUE(write_staged(dir_, hash_, "chunk"));
  // Neither the chunk nor a temporary file went through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_FALSE(std::filesystem::is_symlink(layout::staging_dir(dir_)));
}

TEST_F(StagingTest, AStagedLinkNeverCounts) {
  test_support::TempFolder elsewhere;
  // The target has the right bytes and the right size, so the link itself is the only reason to
  // refuse it.
  put_file(elsewhere.path() / "outside", "chunk");
  ASSERT_TRUE(create_folders(layout::staging_dir(dir_)));
  std::filesystem::create_symlink(elsewhere.path() / "outside", layout::staged_path(dir_, hash_));
  EXPECT_FALSE(is_staged(dir_, hash_, 5));
  EXPECT_FALSE(read_staged(dir_, hash_));
  // A link where a part file goes is removed, not written through.
  ASSERT_TRUE(write_staged(dir_, hash_, "other"));
  // The link stood under the chunk's final name; writing through it would have left "other" here.
  EXPECT_EQ(contents(elsewhere.path() / "outside"), "chunk");
}

}  // namespace
}  // namespace kavro::install
