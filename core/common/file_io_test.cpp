/*
 * Checks the file helpers against real files in a temporary folder: folder creation, piecewise
 * writing, whole-file appends and the error kind for missing paths. Most tests plant their input
 * with write_file and compare the result through read_file, so a fault in either can surface in a
 * test of something else.
 */
#include "core/common/file_io.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace kavro {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_;
  // Must stay below folder_: members are initialised in declaration order, and this one calls
  // folder_.path().
  const std::filesystem::path& dir_ = folder_.path();
};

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
  // These 24 bytes outnumber the 5 written next, so without truncation the old tail would follow
  // "abcde".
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
  EXPECT_EQ(missing_folder.error().kind, IoKind::kNotFound);
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

TEST_F(FileIoTest, AppendFileCopiesWholeFilesInOrder) {
  const std::filesystem::path& dir = dir_;
  // 196625 bytes: if the copy falls back to the 65536-byte buffer, it needs several rounds and a
  // short last one.
  const std::string big(3 * 65536 + 17, 'b');
  ASSERT_TRUE(write_file(dir / "a", "first "));
  ASSERT_TRUE(write_file(dir / "b", big));
  ASSERT_TRUE(write_file(dir / "empty", ""));
  auto out = FileWriter::create(dir / "out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->append_file(dir / "a").value(), 6u);
  EXPECT_EQ(out->append_file(dir / "empty").value(), 0u);
  ASSERT_TRUE(out->append("-"));
  EXPECT_EQ(out->append_file(dir / "b").value(), big.size());
  // The source is opened before anything is written, so this failure leaves the output unchanged
  // and the writer usable, as the final comparison confirms.
  const auto missing = out->append_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::kNotFound);
  ASSERT_TRUE(out->close());
  EXPECT_EQ(*read_file(dir / "out"), "first -" + big);
}

TEST_F(FileIoTest, ReadingAMissingFileIsNotFound) {
  const auto missing = read_file(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::kNotFound);
}

}  // namespace
}  // namespace kavro
