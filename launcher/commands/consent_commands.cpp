#include "launcher/commands/consent_commands.h"

namespace kavro::commands {

std::optional<NdaCopy> nda_copy(const AppState& state, const std::string& id) {
  const auto game = state.game_store.find_game(id);
  if (!game || !game->nda) return std::nullopt;
  auto text = state.game_store.nda_text(id);
  if (!text) return std::nullopt;
  const records::NdaState& nda = *game->nda;
  return NdaCopy{game->display_name, nda.version, nda.sha256, nda.accepted_utc, std::move(*text)};
}

std::optional<NoticeCopy> privacy_notice_copy(const AppState& state, const std::string& id) {
  const auto game = state.game_store.find_game(id);
  if (!game || !game->privacy_notice) return std::nullopt;
  auto text = state.game_store.privacy_notice_text(id);
  if (!text) return std::nullopt;
  const records::NoticeState& notice = *game->privacy_notice;
  return NoticeCopy{game->display_name, notice.version, notice.sha256, notice.shown_utc,
                    std::move(*text)};
}

}  // namespace kavro::commands
