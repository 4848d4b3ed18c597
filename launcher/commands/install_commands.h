// The install's commands: install_progress and cancel_install, which reach a running install
// only through the registry.
//
// Threads: the event-loop thread (any thread is safe).
#pragma once

#include <optional>
#include <string>

#include "launcher/commands/app_state.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

// The latest snapshot of the campaign's running install; none when none runs.
std::optional<InstallProgress> install_progress(const AppState& state,
                                                const std::string& campaign_id);

// Flags the campaign's running install to stop; false when none runs.
bool cancel_install(const AppState& state, const std::string& campaign_id);

}  // namespace kavro::commands
