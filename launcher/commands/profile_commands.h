// The tester-profile commands: the closed choice lists for the form, the saved profile, saving
// it (the opt-in) and forgetting it. Thin layers over the TesterProfileStore.
//
// Threads: the event-loop thread.
#pragma once

#include <expected>
#include <optional>

#include "launcher/commands/app_state.h"
#include "launcher/commands/cmd_error.h"

namespace kavro::commands {

// Built afresh on each call, so the page never keeps a copy of its own.
records::TesterProfileOptions tester_profile_options();

// The profile as stored, unchecked; none when there is none or it does not read.
std::optional<records::TesterProfile> get_tester_profile(const AppState& state);

// Stamps the profile with the current time, validates and writes it; nothing is written when a
// rule refuses it. Answers the profile as saved.
[[nodiscard]] std::expected<records::TesterProfile, CmdError> save_tester_profile(
    const AppState& state, const records::TesterProfileInput& input);

// Deletes the saved profile; none saved is no failure. The tester id is never touched.
[[nodiscard]] std::expected<void, CmdError> clear_tester_profile(const AppState& state);

}  // namespace kavro::commands
