// The kept-copy commands, which show the tester from this PC alone the NDA they accepted and the
// privacy notice they were shown for a game, and the re-read of a campaign's current texts after
// the studio changed its notice.
//
// Threads: nda_copy and privacy_notice_copy on the event-loop thread; they only read files.
// recheck_consent on a task runner's worker, which it blocks for one broker request.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "launcher/commands/app_state.h"
#include "launcher/commands/cmd_error.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

// None for an unknown id, a game without the record, or a copy that is missing, unreadable or
// no longer matches the recorded hash.
std::optional<NdaCopy> nda_copy(const AppState& state, const std::string& id);
std::optional<NoticeCopy> privacy_notice_copy(const AppState& state, const std::string& id);

// The outcome with its NDA and privacy notice replaced by the studio's current ones (either may
// become none), read again with the outcome's ticket. Fails with the broker's text, no kind,
// even for a transport failure. Nothing is spent or recorded.
[[nodiscard]] std::expected<RedeemOutcome, CmdError> recheck_consent(const AppState& state,
                                                                     RedeemOutcome outcome);

}  // namespace kavro::commands
