/*
 * Checks the registry through its guards and through the page's two commands. Each test starts
 * with a fresh state, takes guards with begin_install and ends them by scope, reset or move, then
 * looks at whether the entry, its snapshot and its cancel flag followed. No broker or engine takes
 * part; progress reports are made by hand.
 */
#include "launcher/commands/install_registry.h"

#include <gtest/gtest.h>

#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

using test_support::invoke;
using test_support::TestState;

// Compared as compact text, so the key order and the phase's spelling are checked along with the
// zeros.
const char* kFresh =
    R"({"phase":"checking","chunks_done":0,"chunks_total":0,"bytes_done":0,"bytes_total":0})";

TEST(InstallRegistry, EntryLivesExactlyAsLongAsItsGuard) {
  TestState t;
  const AppState& s = t.state();
  EXPECT_EQ(invoke(s, "install_progress", {{"campaignId", "c1"}}).value, nullptr);
  {
    auto guard = begin_install(s.installs, "c1");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(json::write_compact(invoke(s, "install_progress", {{"campaignId", "c1"}}).value),
              kFresh);
    // The values are positional: 1 of 4 chunks, 10 of 40 bytes.
    report_progress(*guard, install::Progress{1, 4, 10, 40, install::Phase::kDownloading});
    EXPECT_EQ(invoke(s, "install_progress", {{"campaignId", "c1"}}).value["chunks_done"], 1);
  }
  EXPECT_EQ(invoke(s, "install_progress", {{"campaignId", "c1"}}).value, nullptr);
}

TEST(InstallRegistry, SecondBeginIsRefusedAndLeavesTheFirstAlone) {
  TestState t;
  const AppState& s = t.state();
  auto first = begin_install(s.installs, "c1");
  ASSERT_TRUE(first.has_value());
  report_progress(*first, install::Progress{2, 5, 20, 50, install::Phase::kDownloading});
  EXPECT_FALSE(begin_install(s.installs, "c1").has_value());
  EXPECT_FALSE(first->cancel().is_set());
  // Still the 20 reported above; a second begin that replaced the entry would have reset it to 0.
  EXPECT_EQ(s.installs->progress("c1")->bytes_done, 20u);
}

TEST(InstallRegistry, CancelBeforeDuringAndAfter) {
  TestState t;
  const AppState& s = t.state();
  EXPECT_EQ(invoke(s, "cancel_install", {{"campaignId", "c1"}}).value, false);
  {
    auto guard = begin_install(s.installs, "c1");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(invoke(s, "cancel_install", {{"campaignId", "c1"}}).value, true);
    EXPECT_TRUE(guard->cancel().is_set());
  }
  EXPECT_EQ(invoke(s, "cancel_install", {{"campaignId", "c1"}}).value, false);
  auto next = begin_install(s.installs, "c1");
  ASSERT_TRUE(next.has_value());
  // The campaign was cancelled earlier, but each begin creates a new flag, so the old request does
  // not stop the next install.
  EXPECT_FALSE(next->cancel().is_set());
}

TEST(InstallRegistry, CampaignsAreIndependent) {
  TestState t;
  const AppState& s = t.state();
  auto a = begin_install(s.installs, "a");
  auto b = begin_install(s.installs, "b");
  ASSERT_TRUE(a && b);
  report_progress(*a, install::Progress{1, 1, 1, 1, install::Phase::kApplying});
  EXPECT_TRUE(s.installs->cancel("b"));
  EXPECT_FALSE(a->cancel().is_set());
  EXPECT_TRUE(b->cancel().is_set());
  EXPECT_EQ(s.installs->progress("a")->phase, InstallPhase::kApplying);
  // Only "a" was reported on, so "b" keeps the phase every entry starts with.
  EXPECT_EQ(s.installs->progress("b")->phase, InstallPhase::kChecking);
}

TEST(InstallRegistry, MovedGuardReleasesOnce) {
  TestState t;
  const AppState& s = t.state();
  auto guard = begin_install(s.installs, "c1");
  ASSERT_TRUE(guard.has_value());
  {
    InstallGuard moved = std::move(*guard);
    guard.reset();  // the moved-from guard holds nothing
    EXPECT_TRUE(s.installs->progress("c1").has_value());
  }
  // The move target went out of scope, and its release is the one that removes the entry.
  EXPECT_FALSE(s.installs->progress("c1").has_value());
}

}  // namespace
}  // namespace kavro::commands
