#include "core/common/io_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/common/file_io.h"

namespace kavro {
namespace {

TEST(IoError, KindsAndTexts) {
  struct Case {
    int code;
    IoKind kind;
    const char* description;
  };
  const Case cases[] = {
      {ENOENT, IoKind::NotFound, "entity not found"},
      {EACCES, IoKind::PermissionDenied, "permission denied"},
      {ENOSPC, IoKind::StorageFull, "no storage space"},
      {EDQUOT, IoKind::QuotaExceeded, "quota exceeded"},
      {ECONNRESET, IoKind::ConnectionReset, "connection reset"},
      {EXDEV, IoKind::CrossesDevices, "cross-device link or rename"},
      {ELOOP, IoKind::FilesystemLoop, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {EPROTO, IoKind::Uncategorized, "uncategorized error"},
  };
  for (const Case& c : cases) {
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(kind_description(e.kind), c.description);
  }
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::custom(IoKind::InvalidData, "bad bytes").text(), "bad bytes");
}

TEST(FileIo, ReplacingWriteLeavesNoTemporaryFile) {
  const auto dir = std::filesystem::temp_directory_path() / "kavro-file-io-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_file_replacing(dir / "a.json", dir / "a.json.tmp", "one"));
  ASSERT_TRUE(write_file_replacing(dir / "a.json", dir / "a.json.tmp", "two"));
  EXPECT_EQ(*read_file(dir / "a.json"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  const auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  const auto failed = write_file_replacing(dir / "no" / "b", dir / "no" / "b.tmp", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::NotFound);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro
