// The game-library commands: the list, the bytes a game's folder holds, and taking a game off
// the list with or without its install folder. Thin layers over the GameStore.
//
// Threads: the event-loop thread (any thread is safe: the store serialises its rewrites).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "launcher/commands/app_state.h"
#include "launcher/commands/cmd_error.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

// Every entry, in library order; an unreadable library is an empty one.
std::vector<records::Game> list_games(const AppState& state);

// 0 for an unknown id, a folder not the launcher's own, or one that cannot be read.
GameFiles game_files(const AppState& state, const std::string& id);

// With delete_files the launcher's own install folder goes first, then the entry and its kept
// copies; without, the folder stays. An unknown id is no failure.
[[nodiscard]] std::expected<void, CmdError> remove_game(const AppState& state,
                                                        const std::string& id, bool delete_files);

}  // namespace kavro::commands
