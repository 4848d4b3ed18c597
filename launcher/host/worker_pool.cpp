#include "launcher/host/worker_pool.h"

#include <utility>

namespace kavro::host {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers ? max_workers : 1) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // A waiting worker takes it; otherwise start one so a long task never holds up a new one.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else if (workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  }
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the worker looks for more
    lock.lock();
  }
}

}  // namespace kavro::host
