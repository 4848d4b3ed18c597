/*
 * Runs sample errno values through the number-to-kind table and the kind-to-text table together,
 * then checks how an error with a number and one without are worded.
 */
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
  // EPROTO has no case of its own in the table, so its row covers the fallback.
  const Case cases[] = {
      {ENOENT, IoKind::kNotFound, "entity not found"},
      {EACCES, IoKind::kPermissionDenied, "permission denied"},
      {ENOSPC, IoKind::kStorageFull, "no storage space"},
      {EDQUOT, IoKind::kQuotaExceeded, "quota exceeded"},
      {ECONNRESET, IoKind::kConnectionReset, "connection reset"},
      {EXDEV, IoKind::kCrossesDevices, "cross-device link or rename"},
      {ELOOP, IoKind::kFilesystemLoop, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {EPROTO, IoKind::kUncategorized, "uncategorized error"},
  };
  for (const Case& c : cases) {
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(kind_description(e.kind), c.description);
  }
  // The exact match relies on the C library's untranslated message and on ENOENT being 2, as on
  // Linux.
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::custom(IoKind::kInvalidData, "bad bytes").text(), "bad bytes");
}

}  // namespace
}  // namespace kavro
