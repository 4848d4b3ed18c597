/*
 * Answers the library commands by passing each on to the game store, turning a failed removal's IO
 * error into a CmdError.
 */
#include "launcher/commands/library_commands.h"

namespace kavro::commands {

std::vector<records::Game> list_games(const AppState& state) {
  return state.game_store.load();
}

GameFiles game_files(const AppState& state, const std::string& id) {
  return GameFiles{state.game_store.game_bytes(id)};
}

std::expected<void, CmdError> remove_game(const AppState& state, const std::string& id,
                                          bool delete_files) {
  // Both store calls give the same result type, so the single check below covers either choice.
  auto removed =
      delete_files ? state.game_store.remove_game_and_files(id) : state.game_store.forget_game(id);
  if (!removed) return std::unexpected(from_io_error(removed.error()));
  return {};
}

}  // namespace kavro::commands
