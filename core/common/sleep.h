// The waiting seam: retry back-offs pass time through a Sleeper, so that tests run them without
// real waits and a cancel is still seen within one short step.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro {

class Sleeper {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Sleeper() = default;
  virtual Clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// Sleeps the calling thread; safe from any thread.
const Sleeper& real_sleeper();

// The longest single sleep of a watched wait: how late a stop request may be seen.
inline constexpr std::chrono::milliseconds kWaitStep{50};

// Waits `total` in steps of at most `step` up to a deadline, asking `stop` before each step.
// False as soon as `stop` answers true; true once the deadline has passed.
bool wait_watching(const Sleeper& sleeper, std::chrono::milliseconds total,
                   const std::function<bool()>& stop, std::chrono::milliseconds step = kWaitStep);

// For tests: time passes only by sleeping, and at once. Each thread has a clock of its own, so
// that concurrent waits do not shorten one another. Records every sleep and calls `on_sleep`
// (if set) after each one with the time all threads have slept so far. Safe from many threads.
class FakeSleeper final : public Sleeper {
 public:
  Clock::time_point now() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;

  // Set before the sleeper is shared with other threads.
  std::function<void(std::chrono::milliseconds slept)> on_sleep;

  std::vector<std::chrono::milliseconds> sleeps() const;
  std::chrono::milliseconds total() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
  mutable std::map<std::thread::id, std::chrono::milliseconds> elapsed_;
  mutable std::chrono::milliseconds total_{0};
};

}  // namespace kavro
