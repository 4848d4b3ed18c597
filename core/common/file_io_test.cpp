#include "core/common/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kavro {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  std::filesystem::path dir_;
};

TEST_F(FileIoTest, OwnerOnlyFilesAreNarrowedEvenWhenTheyExisted) {
  const auto fresh = dir_ / "fresh";
  ASSERT_TRUE(write_file_owner_only(fresh, "secret"));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(*read_file(fresh), "secret");

  const auto wide = dir_ / "wide";
  ASSERT_TRUE(write_file(wide, "an older and longer text"));
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_owner_only(wide, "new"));
  EXPECT_EQ(mode_of(wide), 0600u);
  EXPECT_EQ(*read_file(wide), "new");

  const auto missing_folder = write_file_owner_only(dir_ / "no" / "file", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, IoKind::NotFound);
}

TEST_F(FileIoTest, CreateFolders) {
  EXPECT_TRUE(create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(dir_ / "a"));
  EXPECT_TRUE(create_folders(""));
  ASSERT_TRUE(write_file(dir_ / "file", ""));
  EXPECT_FALSE(create_folders(dir_ / "file" / "sub"));
  EXPECT_FALSE(create_folders(dir_ / "file"));
}

TEST_F(FileIoTest, FileWriterAppendsPiecesAndTruncatesAnOlderFile) {
  const auto path = dir_ / "pieces";
  ASSERT_TRUE(write_file(path, "an older and longer text"));
  auto writer = FileWriter::create(path);
  ASSERT_TRUE(writer);
  for (std::string_view piece : {"ab", "", "cde"}) ASSERT_TRUE(writer->append(piece));
  FileWriter moved = std::move(*writer);
  EXPECT_FALSE(writer->append("x"));  // the moved-from writer holds nothing
  ASSERT_TRUE(moved.close());
  EXPECT_EQ(*read_file(path), "abcde");
  EXPECT_FALSE(moved.append("x"));
  EXPECT_FALSE(moved.close());

  const auto missing_folder = FileWriter::create(dir_ / "no" / "file");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace kavro
