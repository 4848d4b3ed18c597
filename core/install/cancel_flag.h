// A shared flag that stops one running install. Set from another thread (the cancel command),
// read by the install's thread and its download workers with relaxed atomics.
#pragma once

#include <atomic>
#include <memory>

namespace kavro::install {

class CancelFlag {
 public:
  bool is_set() const { return value_->load(std::memory_order_relaxed); }

 private:
  friend CancelFlag new_cancel_flag();
  friend void request_cancel(const CancelFlag& flag);
  CancelFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<std::atomic<bool>> value_;
};

// A fresh flag holding false; copies share it.
inline CancelFlag new_cancel_flag() {
  return CancelFlag();
}

// One plain store; calling it again, or after the install ended, changes nothing.
inline void request_cancel(const CancelFlag& flag) {
  flag.value_->store(true, std::memory_order_relaxed);
}

}  // namespace kavro::install
