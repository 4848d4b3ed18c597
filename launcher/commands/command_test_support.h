// Test helpers for the commands: an application state over a fresh folder, a reply that
// records its answer, task runners, and one call through handle_invoke with JSON in and out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/broker/code_calls.h"
#include "launcher/commands/dispatch.h"
#include "tests/support/fixture_broker.h"
#include "tests/support/temp_folder.h"

namespace kavro::commands::test_support {

// What a call was answered with, and how many times.
struct Answer {
  bool ok = false;
  Json value;
  int count = 0;
};

class Mailbox {
 public:
  void put(bool ok, Json value) {
    std::lock_guard lock(mutex_);
    answer_.ok = ok;
    answer_.value = std::move(value);
    ++answer_.count;
    changed_.notify_all();
  }
  // Waits (a long while, for a failing test only) until the call has been answered.
  Answer wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return answer_.count > 0; });
    return answer_;
  }
  Answer now() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
};

class RecordingReply : public Reply {
 public:
  explicit RecordingReply(std::shared_ptr<Mailbox> box) : box_(std::move(box)) {}
  void resolve(Json value) override { box_->put(true, std::move(value)); }
  void reject(Json value) override { box_->put(false, std::move(value)); }

 private:
  std::shared_ptr<Mailbox> box_;
};

// Runs each task on a thread of its own; joins them all when it goes.
class ThreadTasks : public TaskRunner {
 public:
  ~ThreadTasks() override {
    for (std::thread& t : threads_) t.join();
  }
  void spawn(std::function<void()> task) override { threads_.emplace_back(std::move(task)); }

 private:
  std::vector<std::thread> threads_;
};

// Runs each task at once on the caller's thread.
class InlineTasks : public TaskRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// An application state over a fresh folder: the launcher home under "home", the profile folder
// "profile", an empty registry, no trusted keys.
class TestState {
 public:
  explicit TestState(std::string broker_url = "http://127.0.0.1:9")
      : state_{records::GameStore(folder_.path() / "home" / "games.json"),
               std::move(broker_url),
               records::TesterProfileStore(folder_.path() / "profile"),
               broker::new_broker_client(),
               {},
               std::make_shared<InstallRegistry>(),
               nullptr} {
    state_.campaigns =
        std::make_shared<broker::HttpCampaignDirectory>(state_.broker_url, state_.broker_client);
    std::filesystem::create_directories(folder_.path() / "home");
  }

  AppState& state() { return state_; }
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path home() const { return folder_.path() / "home"; }

 private:
  kavro::test_support::TempFolder folder_;
  AppState state_;
};

// A fixture broker serving the given campaign file (and a store folder of its own), with an
// application state pointed at it.
class BrokerTestState {
 public:
  explicit BrokerTestState(const std::string& campaigns_json) {
    std::filesystem::create_directories(store_.path());
    auto started = kavro::test_support::FixtureBroker::start(
        {.campaigns_json = campaigns_json, .store_dir = store_.path()});
    if (!started) {
      ADD_FAILURE() << "fixture broker: " << started.error();
      return;
    }
    broker_ = std::move(*started);
    test_state_ = std::make_unique<TestState>(broker_->base_url());
  }

  bool ok() const { return test_state_ != nullptr; }
  AppState& state() { return test_state_->state(); }
  TestState& test() { return *test_state_; }
  kavro::test_support::FixtureBroker& broker() { return *broker_; }
  const std::filesystem::path& store() const { return store_.path(); }

 private:
  kavro::test_support::TempFolder store_;
  std::unique_ptr<kavro::test_support::FixtureBroker> broker_;
  std::unique_ptr<TestState> test_state_;
};

// Starts the call; the answer arrives in the mailbox (at once, or later for a task).
inline std::shared_ptr<Mailbox> start(const AppState& state, TaskRunner& tasks, std::string name,
                                      Json arguments, bool* handled = nullptr) {
  auto box = std::make_shared<Mailbox>();
  Call call{std::move(name), std::move(arguments), std::make_unique<RecordingReply>(box)};
  const bool took = handle_invoke(state, tasks, call);
  if (handled != nullptr) *handled = took;
  return box;
}

// One call answered before it returns (tasks run inline).
inline Answer invoke(const AppState& state, std::string name, Json arguments = Json::object()) {
  InlineTasks tasks;
  bool handled = false;
  auto box = start(state, tasks, std::move(name), std::move(arguments), &handled);
  EXPECT_TRUE(handled);
  Answer a = box->now();
  EXPECT_EQ(a.count, 1);
  return a;
}

}  // namespace kavro::commands::test_support
