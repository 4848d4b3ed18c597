/*
 * Puts together the consent texts a tester may see again. The two copy functions join a game's
 * stored record with the text kept beside it and give none if either is absent; the recheck asks
 * the broker and swaps the fresh texts into the outcome it was given.
 */
#include "launcher/commands/consent_commands.h"

#include "launcher/broker/campaign_directory.h"

namespace kavro::commands {

std::optional<NdaCopy> nda_copy(const AppState& state, const std::string& id) {
  const auto game = state.game_store.find_game(id);
  if (!game || !game->nda) return std::nullopt;
  // The record alone is not enough: without its text no partial copy is returned.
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

std::expected<RedeemOutcome, CmdError> recheck_consent(const AppState& state,
                                                       RedeemOutcome outcome) {
  auto texts =
      broker::consent_texts(state.broker_client, state.broker_url, outcome.redemption.upload_token);
  if (!texts) return std::unexpected(from_message(std::move(texts.error())));
  // Assigned even when the broker sent none, so a withdrawn text doesn't linger; the other fields
  // of the outcome stay as they came.
  outcome.nda = std::move(texts->nda);
  outcome.privacy_notice = std::move(texts->privacy_notice);
  return outcome;
}

}  // namespace kavro::commands
