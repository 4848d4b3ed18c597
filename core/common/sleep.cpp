/*
 * Splits a long wait into short sleeps on a replaceable clock. wait_watching reads the time and
 * sleeps through the same Sleeper, so a fake clock carries it to the deadline just as a real one
 * does. FakeSleeper guards its records with one mutex.
 */
#include "core/common/sleep.h"

#include <algorithm>
#include <thread>

namespace kavro {

namespace {

class RealSleeper final : public Sleeper {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

const Sleeper& real_sleeper() {
  static const RealSleeper sleeper;
  return sleeper;
}

bool wait_watching(const Sleeper& sleeper, std::chrono::milliseconds total,
                   const std::function<bool()>& stop, std::chrono::milliseconds step) {
  // `stop` is asked before the deadline is checked, so even a zero total asks once. On a
  // FakeSleeper, 120 ms in 50 ms steps sleeps 50, 50 and 20.
  const auto deadline = sleeper.now() + total;
  while (true) {
    if (stop()) return false;
    const auto left = deadline - sleeper.now();
    if (left <= Sleeper::Clock::duration::zero()) return true;
    // Round up so that a wait never ends a fraction of a millisecond short of its deadline.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    sleeper.sleep_for(std::min(left_ms, step));
  }
}

Sleeper::Clock::time_point FakeSleeper::now() const {
  std::lock_guard lock(mutex_);
  const auto it = elapsed_.find(std::this_thread::get_id());
  return Clock::time_point{} + (it == elapsed_.end() ? std::chrono::milliseconds{0} : it->second);
}

void FakeSleeper::sleep_for(std::chrono::milliseconds duration) const {
  std::chrono::milliseconds slept;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    elapsed_[std::this_thread::get_id()] += duration;
    total_ += duration;
    slept = total_;
  }
  // Called with the mutex released, so the callback can use total() or sleeps() without deadlock.
  if (on_sleep) on_sleep(slept);
}

std::vector<std::chrono::milliseconds> FakeSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::milliseconds FakeSleeper::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace kavro
