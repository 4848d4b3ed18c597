/*
 * Exercises wait_watching, which answers true after sleeping the whole wait and false once its
 * predicate asks to stop. FakeSleeper keeps the sleeps it was asked for, so totals are compared
 * exactly; the last case uses the real sleeper and only bounds the elapsed time.
 */
#include "core/common/sleep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kavro {
namespace {

using std::chrono::milliseconds;

TEST(WaitWatching, SleepsTheWholeWaitInStepsOfAtMostFiftyMilliseconds) {
  // 1025 is no multiple of the step, so its last sleep must be cut short for the total to match.
  for (const milliseconds total :
       {milliseconds{0}, milliseconds{30}, milliseconds{1000}, milliseconds{1025}}) {
    FakeSleeper sleeper;
    EXPECT_TRUE(wait_watching(sleeper, total, [] { return false; }));
    EXPECT_EQ(sleeper.total(), total);
    for (const auto step : sleeper.sleeps()) EXPECT_LE(step, kWaitStep);
  }
}

TEST(WaitWatching, StopsAtTheNextStepOnceAsked) {
  FakeSleeper sleeper;
  std::atomic<bool> stop = false;
  // A step is far below 500 ms, so `slept` has to be the running total.
  sleeper.on_sleep = [&](milliseconds slept) {
    if (slept >= milliseconds{500}) stop = true;
  };
  EXPECT_FALSE(wait_watching(sleeper, milliseconds{4000}, [&] { return stop.load(); }));
  EXPECT_EQ(sleeper.total(), milliseconds{500});
}

TEST(WaitWatching, AStopAlreadyAskedSleepsNothing) {
  FakeSleeper sleeper;
  EXPECT_FALSE(wait_watching(sleeper, milliseconds{1000}, [] { return true; }));
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST(FakeSleeper, EachThreadWaitsOnItsOwnClock) {
  FakeSleeper sleeper;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { wait_watching(sleeper, milliseconds{1000}, [] { return false; }); });
  }
  // Clearing joins the threads, so the total is read after all four waits: 4 × 1000 ms.
  threads.clear();
  EXPECT_EQ(sleeper.total(), milliseconds{4000});
}

TEST(RealSleeper, AStopIsSeenWithinAboutOneStep) {
  std::atomic<bool> stop = false;
  const auto start = std::chrono::steady_clock::now();
  std::jthread setter([&] {
    std::this_thread::sleep_for(milliseconds{20});
    stop = true;
  });
  EXPECT_FALSE(wait_watching(real_sleeper(), milliseconds{5000}, [&] { return stop.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds{1000});
}

}  // namespace
}  // namespace kavro
