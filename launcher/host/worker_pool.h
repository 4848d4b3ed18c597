// The asynchronous runtime of the host: a pool of worker threads for the commands that block
// (an install, a consent re-check). Each task keeps one worker from its first step to its last;
// a worker is started when a task arrives and every worker is busy, up to `max_workers`, after
// which tasks wait in arrival order.
//
// Threads: spawn from any thread. The destructor waits for every queued and running task, so
// only tests destroy a pool; the launcher ends its process with its pool still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/host/call.h"

namespace kavro::host {

class WorkerPool final : public TaskRunner {
 public:
  explicit WorkerPool(std::size_t max_workers = kDefaultMaxWorkers);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task) override;

  std::size_t worker_count() const;

  static constexpr std::size_t kDefaultMaxWorkers = 16;

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kavro::host
