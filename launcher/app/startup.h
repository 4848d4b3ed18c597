// Start-up of the launcher and of the devhost: the broker URL rule, the trusted release key,
// the application state made field by field in the launcher's run order, and `run`, which
// builds the window host around it and runs until the window closes.
//
// Threads: the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/commands/app_state.h"
#include "launcher/host/bridge.h"
#include "launcher/host/updater.h"
#include "launcher/records/home.h"

namespace kavro::app {

inline constexpr std::string_view kBrokerUrlVariable = "KAVRO_LAUNCHER_BROKER_URL";
inline constexpr int kStartupFailureStatus = 101;

// The broker base URL: the environment variable's text exactly as given when it is valid UTF-8
// and acceptable, else the built-in default, silently.
std::string resolve_broker_url(const records::EnvLookup& env = records::process_env);

// An https URL, or an http URL whose host serialises as "localhost", "127.0.0.1" or "[::1]".
bool is_acceptable_broker_url(std::string_view text);

// Adds (or replaces) `key_id` when the 32 bytes are an Ed25519 public key; else "bad public
// key: ..." and the map is unchanged.
[[nodiscard]] std::expected<void, std::string> add_trusted_key(
    commands::TrustedKeys& keys, std::string_view key_id, std::span<const std::uint8_t, 32> key);

// The 32 bytes of a key written as 64 hex digits.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view hex);

// The application state, each field made in the run order; the error is the whole start-up
// failure message. `keys`, when given, replaces the built-in release key (the devhost's
// --trusted-key).
[[nodiscard]] std::expected<std::unique_ptr<commands::AppState>, std::string> make_app_state(
    const records::EnvLookup& env = records::process_env,
    const std::optional<commands::TrustedKeys>& keys = std::nullopt);

// The self-update's settings built into the launcher: the feed on the update host (none when
// the build has no update host), the update key, and the running program as the file an
// update replaces.
host::UpdaterSettings built_in_update_settings();

// The page's commands beyond the window's own, in the order they are tried: the process
// restart, the self-update's four (check, download, install, download-and-install), then the
// launcher's own commands.
// The window and the devhost both serve this one list; the devhost records the restart instead
// of performing it. The handlers borrow all three arguments.
std::vector<host::CallHandler> page_handlers(const commands::AppState& state,
                                             commands::TaskRunner& tasks, host::Updater& updater);

// What a test program adds to the launcher's own run; the launcher itself passes none.
struct RunHooks {
  // Changes the self-update's built-in settings (a test flavour's loopback feed and key).
  std::function<void(host::UpdaterSettings&)> update_settings;
  // Sees every call of the page before it is handled.
  std::function<void(const host::Call&)> on_call;
  // Sees every event sent to the page.
  std::function<void(std::string_view event, const host::Json& payload)> on_event;
};

// The launcher: start-up, then the window until it closes. Ends the process itself: status 0
// when the window closed or a second launch handed over, 101 after a start-up failure.
[[noreturn]] void run(int argc, char** argv, const RunHooks& hooks = {});

// Writes "{message}" and a line break on standard error and ends with status 101.
[[noreturn]] void fail_startup(std::string_view message);

// Runs `step` on a new thread with an 8 MiB stack and waits for it.
[[nodiscard]] std::expected<void, std::string> run_on_deep_stack(const std::function<void()>& step);

}  // namespace kavro::app
