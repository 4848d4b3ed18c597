#include "launcher/host/worker_pool.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockingTasksRunSideBySide) {
  // Each task waits for all the others: a pool that ran them one after another would hang
  // here until the latch's wait gave up.
  constexpr int kTasks = 4;
  WorkerPool pool(kTasks);
  std::latch all_started(kTasks);
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(pool.worker_count(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPool, TasksBeyondTheCapWaitTheirTurn) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 5; ++i) pool.spawn([&] { ++ran; });
  }  // the destructor waits for queued tasks
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace kavro::host
