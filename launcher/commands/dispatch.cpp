/*
 * Connects the page's named calls to the launcher's command functions. handle_invoke looks the
 * name up in a table built once, then runs the matching runner, either at once or inside a task
 * given to the host. A runner reads its arguments one by one, stops at the first bad one, calls
 * the command function and turns the result into JSON. Answering moves the reply out of the call,
 * so an empty reply means "already answered", and run_guarded relies on that to give each call
 * exactly one answer. The same table also describes the commands and their types for the page.
 */
#include "launcher/commands/dispatch.h"

#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/common/json_record.h"
#include "launcher/broker/invite_code.h"
#include "launcher/commands/cmd_error.h"
#include "launcher/commands/code_commands.h"
#include "launcher/commands/consent_commands.h"
#include "launcher/commands/game_launch.h"
#include "launcher/commands/install_commands.h"
#include "launcher/commands/js_types.h"
#include "launcher/commands/library_commands.h"
#include "launcher/commands/profile_commands.h"

namespace kavro::commands {

namespace {

// Takes the reply out of the call before using it. From then on call.reply is null, even if the
// host's resolve throws, so run_guarded will not answer a second time. The call must still hold
// its reply on entry.
void resolve(Call& call, Json value) {
  std::unique_ptr<Reply> reply = std::move(call.reply);
  reply->resolve(std::move(value));
}

// Empties call.reply first, for the same reason as resolve.
void reject(Call& call, Json value) {
  std::unique_ptr<Reply> reply = std::move(call.reply);
  reply->reject(std::move(value));
}

// The rejection is a plain JSON string, while a failing command body rejects with an error object.
// The page can tell a badly formed call from a failed command by that.
void reject_args(Call& call, std::string_view key, std::string_view why) {
  reject(call, Json(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, why)));
}

// A required argument; on failure the call is rejected and none comes back.
template <class T>
std::optional<T> arg(Call& call, std::string_view key) {
  // Arguments that are not an object take the same path as a missing key, so the page gets the
  // usual "missing required key" message.
  const auto it = call.arguments.is_object() ? call.arguments.find(key) : call.arguments.end();
  if (it == call.arguments.end()) {
    reject_args(call, key, fmt::format("command {} missing required key {}", call.name, key));
    return std::nullopt;
  }
  // A null is not treated as missing here: it goes to the reader, which refuses it by type, as in
  // "invalid type: null, expected a boolean".
  auto value = json::read_value<T>(*it);
  if (!value) {
    reject_args(call, key, value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

// An optional argument: missing or null reads as absent.
template <class T>
std::optional<std::optional<T>> optional_arg(Call& call, std::string_view key) {
  const auto it = call.arguments.is_object() ? call.arguments.find(key) : call.arguments.end();
  // The outer optional says whether reading worked, the inner one whether a value was given.
  // Absent therefore has to be an engaged outer around an empty inner; returning a bare nullopt
  // would tell the runner that the call was already rejected.
  if (it == call.arguments.end() || it->is_null())
    return std::optional<std::optional<T>>(std::in_place);
  auto value = json::read_value<T>(*it);
  if (!value) {
    // A value of the wrong type is still an error for an optional argument: sessionsRoot 7 is
    // rejected, not ignored.
    reject_args(call, key, value.error().message);
    return std::nullopt;
  }
  return std::optional<std::optional<T>>(std::in_place, std::move(*value));
}

// For commands that cannot fail. An empty optional is still a success and reaches the page as
// null, as when parse_input finds no code in "hello".
template <class T>
void answer(Call& call, const T& value) {
  resolve(call, json::to_value(value));
}

// Overload resolution prefers this more specialised form for a std::expected, so an error becomes
// a rejection and is never serialised as a success.
template <class T, class E>
void answer(Call& call, const std::expected<T, E>& result) {
  if (!result) return reject(call, json::to_value(result.error()));
  // A void result has nothing to dereference, so the other branch must not even be compiled for
  // it; the page receives null.
  if constexpr (std::is_void_v<T>) {
    resolve(call, Json(nullptr));
  } else {
    resolve(call, json::to_value(*result));
  }
}

void run_parse_input(const AppState&, Call& call) {
  const auto text = arg<std::string>(call, "text");
  if (!text) return;
  answer(call, broker::parse_input(*text));
}

void run_check_code(const AppState& state, Call& call) {
  const auto code = arg<std::string>(call, "code");
  if (!code) return;
  answer(call, check_code(state, *code));
}

void run_redeem_code(const AppState& state, Call& call) {
  const auto code = arg<std::string>(call, "code");
  if (!code) return;
  // An absent ageOk is passed on as an empty optional, which redeem_code can tell apart from an
  // explicit false.
  const auto age_ok = optional_arg<bool>(call, "ageOk");
  if (!age_ok) return;
  answer(call, redeem_code(state, *code, *age_ok));
}

void run_recheck_consent(const AppState& state, Call& call) {
  // Not const, unlike the other runners' arguments, because the outcome is moved into
  // recheck_consent, which returns it with the texts replaced.
  auto outcome = arg<RedeemOutcome>(call, "outcome");
  if (!outcome) return;
  answer(call, recheck_consent(state, std::move(*outcome)));
}

// The reads follow the order of the args in the command table. With several bad arguments the
// first in that order is reported, so reorder both together.
void run_install_and_add_game(const AppState& state, Call& call) {
  const auto outcome = arg<RedeemOutcome>(call, "outcome");
  if (!outcome) return;
  const auto nda_accept = optional_arg<NdaAccept>(call, "ndaAccept");
  if (!nda_accept) return;
  // Required even when the outcome carries no notice: leaving the key out rejects the call before
  // anything is installed.
  const auto notice_shown = arg<bool>(call, "noticeShown");
  if (!notice_shown) return;
  answer(call, install_and_add_game(state, *outcome, *nda_accept, *notice_shown));
}

void run_list_games(const AppState& state, Call& call) {
  answer(call, list_games(state));
}

void run_remove_game(const AppState& state, Call& call) {
  const auto id = arg<std::string>(call, "id");
  if (!id) return;
  // Required, so a page that forgets the key gets an error and neither choice about the files is
  // assumed for it.
  const auto delete_files = arg<bool>(call, "deleteFiles");
  if (!delete_files) return;
  answer(call, remove_game(state, *id, *delete_files));
}

void run_game_files(const AppState& state, Call& call) {
  const auto id = arg<std::string>(call, "id");
  if (!id) return;
  answer(call, game_files(state, *id));
}

void run_install_progress(const AppState& state, Call& call) {
  const auto campaign_id = arg<std::string>(call, "campaignId");
  if (!campaign_id) return;
  answer(call, install_progress(state, *campaign_id));
}

void run_cancel_install(const AppState& state, Call& call) {
  const auto campaign_id = arg<std::string>(call, "campaignId");
  if (!campaign_id) return;
  answer(call, cancel_install(state, *campaign_id));
}

void run_nda_copy(const AppState& state, Call& call) {
  const auto id = arg<std::string>(call, "id");
  if (!id) return;
  answer(call, nda_copy(state, *id));
}

void run_privacy_notice_copy(const AppState& state, Call& call) {
  const auto id = arg<std::string>(call, "id");
  if (!id) return;
  answer(call, privacy_notice_copy(state, *id));
}

void run_play(const AppState& state, Call& call) {
  const auto id = arg<std::string>(call, "id");
  if (!id) return;
  // Without a sessions root, play skips the uploader scan and goes straight to launching the game.
  const auto sessions_root = optional_arg<std::string>(call, "sessionsRoot");
  if (!sessions_root) return;
  answer(call, play(state, *id, *sessions_root));
}

void run_tester_profile_options(const AppState&, Call& call) {
  answer(call, tester_profile_options());
}

void run_get_tester_profile(const AppState& state, Call& call) {
  answer(call, get_tester_profile(state));
}

void run_save_tester_profile(const AppState& state, Call& call) {
  const auto input = arg<records::TesterProfileInput>(call, "input");
  if (!input) return;
  answer(call, save_tester_profile(state, *input));
}

void run_clear_tester_profile(const AppState& state, Call& call) {
  answer(call, clear_tester_profile(state));
}

// Builds the list of wire names by counting up from kInvalidCode to kBroker. This needs the
// enumerators to be consecutive with kBroker last; one added after it would not be listed.
TypeBinding launcher_error_codes() {
  TypeBinding t{"LauncherErrorCode", {}, {}};
  for (auto code = broker::LauncherErrorCode::kInvalidCode;;
       code = static_cast<broker::LauncherErrorCode>(static_cast<int>(code) + 1)) {
    t.variants.emplace_back(broker::wire_name(code));
    // Tested after the append, so kBroker itself is included and the loop never converts a value
    // beyond it.
    if (code == broker::LauncherErrorCode::kBroker) break;
  }
  return t;
}

// The args, result and error strings only describe the commands; dispatching uses just name,
// runs_as_task and run. Nothing here compares a description with its runner, so a changed key or
// type must be edited in both places.
CommandBindings make_bindings() {
  CommandBindings b;
  // Left-out fields take the defaults of CommandBinding: no error means the command never fails,
  // and no runs_as_task means it runs on the calling thread and holds it until the answer is
  // given.
  b.commands = {
      {.name = "parse_input",
       .args = {{"text", "string"}},
       .result = "ParsedInput | null",
       .doc =
           "First step of adding a game: reads whatever the tester opened or typed and takes the "
           "invite code out of it.",
       .needs_state = false,
       .run = run_parse_input},
      {.name = "check_code",
       .args = {{"code", "string"}},
       .result = "NdaPreview",
       .error = "LauncherError",
       .doc = "What the code's campaign shows before the code is spent: its name, NDA and privacy "
              "notice. Read-only at the broker, so a decline spends no code.",
       .run = run_check_code},
      {.name = "redeem_code",
       .args = {{"code", "string"}, {.key = "ageOk", .type = "boolean", .optional = true}},
       .result = "RedeemOutcome",
       .error = "LauncherError",
       .doc =
           "Redeems the code and looks the campaign up in one call: the page needs both before it "
           "can decide whether to show the NDA or go straight to installing.",
       .run = run_redeem_code},
      {.name = "list_games",
       .result = "Array<Game>",
       .doc = "The tester's list of games, kept only on this PC.",
       .run = run_list_games},
      {.name = "remove_game",
       .args = {{"id", "string"}, {"deleteFiles", "boolean"}},
       .result = "null",
       .error = "CmdError",
       .doc = "Takes a game off the list; with deleteFiles it also deletes the game's install "
              "folder. It never touches a recording or an upload; without deleteFiles nothing "
              "already downloaded is deleted.",
       .run = run_remove_game},
      {.name = "game_files",
       .args = {{"id", "string"}},
       .result = "GameFiles",
       .doc = "The bytes now under the game's install folder, 0 when there is nothing.",
       .run = run_game_files},
      {.name = "install_and_add_game",
       .args = {{"outcome", "RedeemOutcome"},
                {.key = "ndaAccept", .type = "NdaAccept", .optional = true},
                {"noticeShown", "boolean"}},
       .result = "InstallOutcome",
       .error = "CmdError",
       .doc =
           "Acceptance followed straight by the install. Call it only once the tester accepted "
           "the NDA (or there was none): ndaAccept is absent exactly when the outcome carries no "
           "NDA. noticeShown is the page's word that it put the studio's privacy notice on "
           "screen; it must be true whenever the outcome carries a notice. The launcher tells the "
           "broker which notice text it showed before the NDA is recorded and before anything "
           "downloads.",
       .runs_as_task = true,
       .run = run_install_and_add_game},
      {.name = "install_progress",
       .args = {{"campaignId", "string"}},
       .result = "InstallProgress | null",
       .doc = "The latest progress snapshot of the install running for the campaign, or null when "
              "none runs; asked a few times a second while install_and_add_game runs.",
       .run = run_install_progress},
      {.name = "cancel_install",
       .args = {{"campaignId", "string"}},
       .result = "boolean",
       .doc =
           "Stops the install running for the campaign: install_and_add_game then fails with the "
           "kind cancelled; what already arrived is kept and installing again resumes from there. "
           "False when none runs.",
       .run = run_cancel_install},
      {.name = "nda_copy",
       .args = {{"id", "string"}},
       .result = "NdaCopy | null",
       .doc = "The NDA text this game's tester accepted, or null when the game has none or this PC "
              "has no copy that still matches what was recorded.",
       .run = run_nda_copy},
      {.name = "privacy_notice_copy",
       .args = {{"id", "string"}},
       .result = "NoticeCopy | null",
       .doc =
           "The privacy-notice text this game's tester was shown, or null when none was shown or "
           "this PC has no matching copy.",
       .run = run_privacy_notice_copy},
      {.name = "recheck_consent",
       .args = {{"outcome", "RedeemOutcome"}},
       .result = "RedeemOutcome",
       .error = "CmdError",
       .doc =
           "The studio's current NDA and privacy notice for the outcome's ticket, read again and "
           "returned as the outcome with those two replaced. Called after an install failed with "
           "the kind notice_changed. Nothing is spent or recorded by it.",
       .runs_as_task = true,
       .run = run_recheck_consent},
      {.name = "play",
       .args = {{"id", "string"}, {.key = "sessionsRoot", .type = "string", .optional = true}},
       .result = "number",
       .error = "CmdError",
       .doc =
           "Launches the game and answers its process id; with a sessions root, the uploader that "
           "ships inside the game first scans that folder so that uploads already recorded "
           "resume.",
       .run = run_play},
      {.name = "tester_profile_options",
       .result = "TesterProfileOptions",
       .doc = "The closed lists and bounds that the profile form offers, so the page keeps no copy "
              "of its own.",
       .needs_state = false,
       .run = run_tester_profile_options},
      {.name = "get_tester_profile",
       .result = "TesterProfile | null",
       .doc = "The profile this PC has saved, or null when the tester never opted in.",
       .run = run_get_tester_profile},
      {.name = "save_tester_profile",
       .args = {{"input", "TesterProfileInput"}},
       .result = "TesterProfile",
       .error = "CmdError",
       .doc = "Saves the profile (calling this at all is the opt-in); a value outside the closed "
              "lists or bounds is refused and nothing is written.",
       .run = run_save_tester_profile},
      {.name = "clear_tester_profile",
       .result = "null",
       .error = "CmdError",
       .doc = "The tester's request to be forgotten: deletes the saved profile; never touches the "
              "returning tester's id or any session already recorded.",
       .run = run_clear_tester_profile},
  };
  // A type named in an argument, result or error string above needs its entry here too, including
  // the types nested in its fields. ParsedInput and the error codes are spelled out; the others
  // are derived from their record or enumeration descriptions.
  b.types = {
      TypeBinding{.name = "ParsedInput", .fields = {{.key = "code", .type = "string"}}},
      describe_record<records::NdaText>(),
      describe_record<records::PrivacyNoticeText>(),
      describe_record<broker::NdaPreview>(),
      launcher_error_codes(),
      describe_record<broker::LauncherError>(),
      describe_record<broker::Marks>(),
      describe_record<broker::Age>(),
      describe_record<broker::Redemption>(),
      describe_record<RedeemOutcome>(),
      describe_record<records::NdaState>(),
      describe_record<records::NoticeState>(),
      describe_record<records::Game>(),
      describe_record<GameFiles>(),
      describe_record<NdaAccept>(),
      describe_record<InstallOutcome>(),
      describe_enum<InstallPhase>(),
      describe_record<InstallProgress>(),
      describe_enum<CmdErrorKind>(),
      describe_record<CmdError>(),
      describe_record<NdaCopy>(),
      describe_record<NoticeCopy>(),
      describe_record<records::TesterProfileOptions>(),
      describe_record<records::TesterProfile>(),
      describe_record<records::TesterProfileInput>(),
  };
  return b;
}

// Answers the call whatever the runner does: an escaped exception, or a runner that returned
// without answering, still rejects it once.
void run_guarded(CommandRunner run, const AppState& state, Call& call) {
  try {
    run(state, call);
  } catch (const std::exception& e) {
    // The runner may have answered before it threw. The reply is then gone, and answering again
    // would dereference null.
    if (call.reply)
      reject(call, json::to_value(from_message(fmt::format("internal error: {}", e.what()))));
  } catch (...) {
    if (call.reply) reject(call, json::to_value(from_message("internal error")));
  }
  // Also reached after a catch block, but those have emptied the reply by then, so this fires only
  // for a runner that returned normally without answering.
  if (call.reply) reject(call, json::to_value(from_message("internal error: no answer")));
}

}  // namespace

// Built on first use and kept until the program ends, so references into it stay valid. The
// language makes the first initialisation of a local static thread-safe.
const CommandBindings& command_bindings() {
  static const CommandBindings bindings = make_bindings();
  return bindings;
}

bool handle_invoke(const AppState& state, TaskRunner& tasks, Call& call) {
  const CommandBindings& bindings = command_bindings();
  const CommandBinding* command = nullptr;
  for (const CommandBinding& c : bindings.commands) {
    // Names must match exactly, including case and spaces: "Play" and "play " find nothing.
    if (c.name == call.name) command = &c;
  }
  // Returns before anything is moved out of the call, which leaves the host holding the reply it
  // needs for its own rejection.
  if (command == nullptr) return false;
  if (!command->runs_as_task) {
    run_guarded(command->run, state, call);
    return true;
  }
  // A std::function must be copyable, but a Call owns its reply through a unique_ptr and can only
  // be moved. Sharing it solves that and also keeps it within reach here if spawn throws.
  auto owned = std::make_shared<Call>(std::move(call));
  const CommandRunner run = command->run;
  try {
    // The state is captured by reference, so it must outlive every task spawned. The call itself
    // is kept alive by the task's share of it.
    tasks.spawn([&state, owned, run] { run_guarded(run, state, *owned); });
  } catch (const std::exception& e) {
    // The call has already been taken from the host, so a failed start must be answered here. The
    // check covers a runner that answered the call before spawn threw.
    if (owned->reply) {
      reject(*owned,
             json::to_value(from_message(fmt::format("could not start the task: {}", e.what()))));
    }
  }
  // True even when the task could not start: the call was rejected above, and false would make the
  // host answer it too.
  return true;
}

}  // namespace kavro::commands
