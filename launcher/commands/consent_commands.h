// The kept-copy commands, which show the tester from this PC alone the NDA they accepted and the
// privacy notice they were shown for a game, and the re-read of a campaign's current texts after
// the studio changed its notice.
//
// Threads: nda_copy and privacy_notice_copy on the event-loop thread; they only read files.
#pragma once

#include <optional>
#include <string>

#include "launcher/commands/app_state.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

// None for an unknown id, a game without the record, or a copy that is missing, unreadable or
// no longer matches the recorded hash.
std::optional<NdaCopy> nda_copy(const AppState& state, const std::string& id);
std::optional<NoticeCopy> privacy_notice_copy(const AppState& state, const std::string& id);

}  // namespace kavro::commands
