// The back end of the page's command bridge: the typed list of the commands and the handler the
// host calls for each call the page makes. A command runs at once on the calling thread, except
// install_and_add_game and recheck_consent, which are handed to the host's task runner and
// answer from one of its workers.
//
// Threads: handle_invoke on the event-loop thread only. A Reply may be answered from a worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/commands/app_state.h"

namespace kavro::commands {

using Json = nlohmann::ordered_json;

// One-shot answer channel of one call. Exactly one of resolve/reject is called, exactly once,
// possibly from a worker thread (the host marshals it back to its event loop itself).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// The host's asynchronous runtime: runs the task on one worker thread from start to end.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

struct Call {
  std::string name;
  Json arguments;                // a JSON object
  std::unique_ptr<Reply> reply;  // taken by handle_invoke when it answers true
};

// One argument as the page sends it: its key, its type as the page's bindings name it, and
// whether it may be missing or null.
struct ArgBinding {
  std::string_view key;
  std::string_view type;
  bool optional = false;
};

// Reads the call's arguments, runs the body and answers the call's reply exactly once.
using CommandRunner = void (*)(const AppState& state, Call& call);

struct CommandBinding {
  std::string_view name;
  std::vector<ArgBinding> args{};  // in reading order
  std::string_view result;         // the success value's type, as the page's bindings name it
  std::string_view error{};        // "CmdError", "LauncherError", or empty when it never fails
  std::string_view doc;
  bool runs_as_task = false;
  bool needs_state = true;
  CommandRunner run = nullptr;
};

// A record type named by the bindings, with its JSON keys and their types, for the page.
struct TypeField {
  std::string key;
  std::string type;
  bool optional = false;  // may be missing or null
};
struct TypeBinding {
  std::string name;
  std::vector<TypeField> fields;  // empty for a union of wire names (see `variants`)
  std::vector<std::string> variants{};
};

struct CommandBindings {
  std::vector<CommandBinding> commands;  // in table order
  std::vector<TypeBinding> types;        // every record and enumeration the commands name
  std::vector<std::string_view> events;  // none
};

// False (reply untouched) when the name is none of the commands; the host then rejects with
// the JSON string "Command {name} not found".
[[nodiscard]] bool handle_invoke(const AppState& state, TaskRunner& tasks, Call& call);

const CommandBindings& command_bindings();

}  // namespace kavro::commands
