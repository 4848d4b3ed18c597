/*
 * Checks that copies of a cancel flag share one value.
 */
#include "core/install/cancel_flag.h"

#include <thread>

#include <gtest/gtest.h>

namespace kavro::install {
namespace {

TEST(CancelFlag, CopiesShareOneValueSetOnce) {
  const CancelFlag flag = new_cancel_flag();
  const CancelFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  // Joining the thread orders its relaxed store before the read below, so the check cannot race.
  std::thread([&] { request_cancel(flag); }).join();
  EXPECT_TRUE(copy.is_set());
  request_cancel(copy);
  EXPECT_TRUE(flag.is_set());
  EXPECT_FALSE(new_cancel_flag().is_set());
}

}  // namespace
}  // namespace kavro::install
