// The install command and the two commands that follow a running install through the registry.
//
// install_and_add_game checks that the page showed the notice and got the NDA accepted, holds
// the campaign's registry entry from before its first broker call to its end, tells the broker
// which texts were shown and accepted, adds the game (or finds it), keeps both copies, installs
// or updates the build, records it and writes the identity and ticket files. It blocks its
// thread for the whole install: the host runs it on a task runner's worker. Once the engine has
// committed, the result is recorded even when a cancel came meanwhile.
//
// Threads: install_and_add_game on a worker; install_progress and cancel_install on the
// event-loop thread (any thread is safe).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "launcher/commands/app_state.h"
#include "launcher/commands/cmd_error.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

inline constexpr std::string_view kNdaNotAccepted =
    "This playtest's NDA must be accepted before installing.";
inline constexpr std::string_view kNoticeNotShown =
    "This playtest's privacy notice must be shown before installing.";
inline constexpr std::string_view kAlreadyDownloading = "This game is already downloading.";
inline constexpr std::string_view kGameGoneAfterInstall =
    "The game was installed, but it is no longer in the library (it was removed while it "
    "installed).";

// The user agent of the install's HTTP client: "KavroLauncher/0.1.3".
std::string_view user_agent();

// "writing kavro-ticket.json: {the error's text}", no kind.
CmdError ticket_write_error(const IoError& error);

// Points a test may stop at while the command runs, to act as the page would meanwhile.
enum class InstallStage : std::uint8_t {
  kConsentRecorded,  // the broker has the consent records; nothing local yet
  kEngineDone,       // the engine committed the build; nothing recorded yet
};
using InstallStageHook = std::function<void(InstallStage)>;

[[nodiscard]] std::expected<InstallOutcome, CmdError> install_and_add_game(
    const AppState& state, const RedeemOutcome& outcome, const std::optional<NdaAccept>& nda_accept,
    bool notice_shown, const InstallStageHook& at_stage = {});

// The latest snapshot of the campaign's running install; none when none runs.
std::optional<InstallProgress> install_progress(const AppState& state,
                                                const std::string& campaign_id);

// Flags the campaign's running install to stop; false when none runs.
bool cancel_install(const AppState& state, const std::string& campaign_id);

}  // namespace kavro::commands
