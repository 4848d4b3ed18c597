// The shapes of one call from the page: its name, its JSON arguments and the one-shot answer
// channel, plus the runtime that runs blocking commands. They match the command layer's
// dispatch interface, so the host's bridges hand calls to it unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kavro::host {

using Json = nlohmann::ordered_json;

// Exactly one of resolve/reject is called, exactly once, possibly from a worker thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// Runs each task on one worker thread from start to end.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

struct Call {
  std::string name;
  Json arguments;  // a JSON object
  std::unique_ptr<Reply> reply;
};

}  // namespace kavro::host
