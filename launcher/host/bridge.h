// The part of the command bridge that both hosts share: reading one message of the page into a
// call, and handing the call to the first handler that takes it (the host's own granted
// commands, then the launcher's commands). A call that no handler takes is rejected with
// "Command {name} not found".
//
// Threads: the host's event-loop thread.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/host/call.h"

namespace kavro::host {

// Takes the call (and answers its reply, now or later) and answers true, or answers false and
// leaves the call untouched.
using CallHandler = std::function<bool(Call&)>;

void dispatch_call(Call& call, std::span<const CallHandler> handlers);

// The text a call is rejected with when no handler takes its name.
std::string command_not_found(std::string_view name);

// A message of the page: {"cmd": name, "args": object}; missing or null args read as {}.
// The error is the text the call is rejected with.
[[nodiscard]] std::expected<Call, std::string> read_call(const Json& message,
                                                         std::unique_ptr<Reply> reply);

// The JSON text of a body (an HTTP request's); empty reads as {}. Text nested deeper than the
// JSON reader's limit is refused before it is parsed.
[[nodiscard]] std::expected<Json, std::string> parse_arguments(std::string_view body);

// The host's own commands that the page may call.
inline constexpr std::string_view kWindowMinimize = "host.window.minimize";
inline constexpr std::string_view kWindowToggleMaximize = "host.window.toggle_maximize";
inline constexpr std::string_view kWindowClose = "host.window.close";
inline constexpr std::string_view kWindowStartDragging = "host.window.start_dragging";
inline constexpr std::string_view kProcessRestart = "host.process.restart";

bool is_window_command(std::string_view name);

// `bytes` random bytes from the system's source, in lower-case hex: the per-run secrets of the
// bridges (the window's frame key, the devhost's URL token).
std::string random_hex(std::size_t bytes);

// The window that a window command names ("label"), checked against the one window. The error
// is the text the call is rejected with.
[[nodiscard]] std::expected<void, std::string> check_window_label(const Call& call,
                                                                  std::string_view label);

}  // namespace kavro::host
