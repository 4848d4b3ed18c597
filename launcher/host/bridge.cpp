/*
 * Turns a page message or a request body into a call's name and arguments, then offers the call to
 * handlers in order until one takes it. Errors come back as text for the caller to reject with,
 * while `dispatch_call` itself rejects a call that nobody took. The window helpers check a
 * command's name and its label separately.
 */
#include "launcher/host/bridge.h"

#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/common/json_record.h"

namespace kavro::host {
namespace {

// Counted on the raw text, so that a value too deep for the recursive copies and writers that
// handle arguments later never gets built.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash covers exactly one following character, so an escaped quote does not end the
      // string. Brackets inside strings are not counted: {"a":"[["} has depth 1.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth equal to the limit is still allowed: with a limit of 2, "[[" passes and the third
      // "[" is refused.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for a positive depth keeps a stray closing bracket from wrapping the unsigned
      // count; malformed text is left to the parser.
      --depth;
    }
  }
  return false;
}

}  // namespace

void dispatch_call(Call& call, std::span<const CallHandler> handlers) {
  for (const auto& handler : handlers) {
    // Empty handlers are skipped, since calling an empty std::function throws.
    if (handler && handler(call)) return;
  }
  call.reply->reject(Json(command_not_found(call.name)));
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::expected<Call, std::string> read_call(const Json& message, std::unique_ptr<Reply> reply) {
  if (!message.is_object()) return std::unexpected("invalid bridge message: not an object");
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return std::unexpected("invalid bridge message: `cmd` is not a string");
  }
  Json arguments = Json::object();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid bridge message: `args` is not an object");
    arguments = *args;
  }
  return Call{cmd->get<std::string>(), std::move(arguments), std::move(reply)};
}

std::expected<Json, std::string> parse_arguments(std::string_view body) {
  // A body of nothing but JSON whitespace counts as empty too.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (nested_deeper_than(body, json::kMaxDepth)) {
    return std::unexpected(fmt::format("the arguments are nested deeper than {}", json::kMaxDepth));
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("invalid JSON body");
  if (!value.is_object()) return std::unexpected("the arguments must be a JSON object");
  return value;
}

bool is_window_command(std::string_view name) {
  // `kProcessRestart` is not in this list, so a host that takes it must test for it separately.
  static constexpr std::array kNames{kWindowMinimize, kWindowToggleMaximize, kWindowClose,
                                     kWindowStartDragging};
  for (const auto known : kNames) {
    if (known == name) return true;
  }
  return false;
}

std::expected<void, std::string> check_window_label(const Call& call, std::string_view label) {
  const auto given = call.arguments.find("label");
  if (given == call.arguments.end() || !given->is_string()) {
    return std::unexpected(fmt::format("invalid args `label` for command `{}`", call.name));
  }
  // The reference is valid only because the string type was checked above; get_ref throws on
  // another type.
  if (given->get_ref<const std::string&>() != label) {
    return std::unexpected(fmt::format("window not found: {}", given->get<std::string>()));
  }
  return {};
}

std::string random_hex(std::size_t bytes) {
  std::random_device random;  // getrandom(2) in libstdc++
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each draw gives one byte, padded to two digits, so 16 bytes make 32 characters.
    out += fmt::format("{:02x}", static_cast<unsigned>(random() & 0xff));
  }
  return out;
}

}  // namespace kavro::host
