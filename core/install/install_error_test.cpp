/*
 * Checks the exact message of an error built by each of the factory functions, comparing whole
 * strings so that a changed prefix or separator fails.
 */
#include "core/install/install_error.h"

#include <gtest/gtest.h>

namespace kavro::install {
namespace {

TEST(InstallErrorMessage, EveryVariant) {
  struct Case {
    InstallError error;
    const char* text;
  };
  // I/O appears twice because its text has two origins: a custom message comes through as given,
  // while an errno gains the system's description and number, 28 for ENOSPC.
  const Case cases[] = {
      {InstallError::release("bad"), "release: bad"},
      {InstallError::manifest("m"), "manifest: m"},
      {InstallError::chunk("c"), "chunk: c"},
      {InstallError::source("could not reach the broker"), "source: could not reach the broker"},
      {InstallError::fetch("HTTP 404"), "fetch: HTTP 404"},
      {InstallError::io_error(IoError::custom(IoKind::kOther, "a download thread failed")),
       "i/o: a download thread failed"},
      {InstallError::io_error(IoError::from_errno(ENOSPC)),
       "i/o: No space left on device (os error 28)"},
      {InstallError::cancelled(), "cancelled"},
  };
  for (const Case& c : cases) EXPECT_EQ(install_error_message(c.error), c.text);
}

}  // namespace
}  // namespace kavro::install
