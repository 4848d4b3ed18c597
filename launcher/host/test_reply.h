// A reply for tests that keeps what it was answered, as "resolve <json>" or "reject <json>".
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/host/call.h"

namespace kavro::host {

class TestReply final : public Reply {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> answers;
  };
  explicit TestReply(std::shared_ptr<State> state = std::make_shared<State>())
      : state_(std::move(state)) {}
  void resolve(Json value) override { add("resolve " + value.dump()); }
  void reject(Json value) override { add("reject " + value.dump()); }

 private:
  void add(std::string answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
    state_->answered.notify_all();
  }
  std::shared_ptr<State> state_;
};

}  // namespace kavro::host
