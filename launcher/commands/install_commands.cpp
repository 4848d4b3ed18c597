/*
 * Installs a redeemed build and keeps the launcher's library in step with it. One call checks the
 * page's consent flags, claims the campaign in the shared table of running installs, reports the
 * consent to the broker, adds the game, runs the download engine and records the result. Each step
 * returns its error at once, so the order decides what has already happened when a later one
 * fails. The claim is keyed by campaign id, the same key by which progress is read and a cancel is
 * requested from outside.
 */
#include "launcher/commands/install_commands.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/common/hash.h"
#include "core/common/time.h"
#include "core/install/install.h"
#include "launcher/broker/build_request.h"
#include "launcher/broker/campaign_directory.h"
#include "launcher/broker/http_build_source.h"
#include "launcher/broker/redemption_ticket.h"
#include "launcher/records/build_identity.h"

namespace kavro::commands {

namespace {

std::string now_utc() {
  return format_utc_millis(std::chrono::system_clock::now());
}

// The hook is optional; an empty one is skipped, not called.
void reach(const InstallStageHook& at_stage, InstallStage stage) {
  if (at_stage) at_stage(stage);
}

// The page's word that it showed the notice and got the NDA accepted, when the outcome has them.
std::expected<void, CmdError> check_consent_given(const RedeemOutcome& outcome,
                                                  const std::optional<NdaAccept>& nda_accept,
                                                  bool notice_shown) {
  // An outcome without an NDA or a notice asks nothing of the page, so both flags may then be
  // missing.
  if (outcome.nda && !nda_accept)
    return std::unexpected(from_message(std::string(kNdaNotAccepted)));
  if (outcome.privacy_notice && !notice_shown) {
    return std::unexpected(from_message(std::string(kNoticeNotShown)));
  }
  return {};
}

// The notice is recorded before the NDA and before anything downloads.
std::expected<void, CmdError> record_consent_at_broker(const AppState& state,
                                                       const RedeemOutcome& outcome) {
  // The same token authorises both consent posts here and, later, the download.
  const std::string& ticket = outcome.redemption.upload_token;
  if (outcome.privacy_notice) {
    // The broker gets the SHA-256 of the text, not the text itself, so the hash must be taken over
    // exactly the text that was shown.
    const auto shown = broker::post_notice_shown(state.broker_client, state.broker_url, ticket,
                                                 sha256_hex(outcome.privacy_notice->text));
    if (!shown) {
      // The client's error is plain text, so status 409 is recognised by searching for it, spaces
      // included. If the client's wording changed, the error would still be returned, but without
      // the kind that tells a caller the notice has changed.
      const bool changed = shown.error().find(" answered 409 ") != std::string::npos;
      return std::unexpected(CmdError{
          shown.error(), changed ? std::optional(CmdErrorKind::kNoticeChanged) : std::nullopt});
    }
  }
  if (outcome.nda) {
    const auto accepted = broker::post_build_nda_accept(state.broker_client, state.broker_url,
                                                        ticket, sha256_hex(outcome.nda->text));
    if (!accepted) return std::unexpected(from_message(accepted.error()));
  }
  return {};
}

// The game in the library (added or found), with its copies of the texts it was shown.
std::expected<records::Game, CmdError> add_game_with_texts(const AppState& state,
                                                           const RedeemOutcome& outcome) {
  // Whether the outcome carries an NDA becomes the game's own NDA requirement, which is why
  // set_nda has to succeed below before the install goes on.
  auto game =
      state.game_store.add_game(outcome.display_name, outcome.redemption.campaign_id,
                                outcome.project_id, outcome.branch, outcome.nda.has_value());
  if (!game) return std::unexpected(from_io_error(game.error()));
  if (outcome.privacy_notice) {
    // The hash is computed as it was for the broker, so the local record and the broker's name the
    // same text.
    const records::NoticeState notice{outcome.privacy_notice->version,
                                      sha256_hex(outcome.privacy_notice->text), now_utc()};
    const auto kept =
        state.game_store.set_privacy_notice(game->id, notice, outcome.privacy_notice->text);
    if (!kept) return std::unexpected(from_io_error(kept.error()));
  }
  if (outcome.nda) {
    const records::NdaState nda{outcome.nda->version, sha256_hex(outcome.nda->text), now_utc()};
    const auto kept = state.game_store.set_nda(game->id, nda, outcome.nda->text);
    if (!kept) return std::unexpected(from_io_error(kept.error()));
  }
  return std::move(*game);
}

std::expected<install::InstallReport, CmdError> run_engine(const AppState& state,
                                                           const records::Game& game,
                                                           const std::string& ticket,
                                                           const InstallGuard& held) {
  broker::HttpBuildSource source(state.broker_url, ticket, state.broker_client);
  const install::InstallRequest request = broker::build_install_request(
      game.install_dir, game.project_id, game.branch, state.trusted_keys, state.broker_client);
  // The engine gets the cancel flag and reports progress through the guard, which the callback
  // holds by reference; the guard must therefore outlive this call.
  auto report = install::install(request, source, held.cancel(),
                                 [&held](const install::Progress& p) { report_progress(held, p); });
  if (!report) return std::unexpected(from_install_error(std::move(report.error())));
  return std::move(*report);
}

// The committed build in the library, then the identity and ticket files beside the game.
std::expected<void, CmdError> record_installed(const AppState& state, const records::Game& game,
                                               const RedeemOutcome& outcome,
                                               const install::InstallReport& report) {
  // The library comes first. If one of the two file writes below fails, the caller gets an error
  // although the library already lists the build as installed.
  if (auto r = state.game_store.set_installed(game.id, report.build_id, report.seq); !r) {
    return std::unexpected(from_io_error(r.error()));
  }
  if (auto r = state.game_store.write_identity(game, report.build_id); !r) {
    return std::unexpected(from_io_error(r.error()));
  }
  const json::Value ticket_json = broker::to_ticket_json(outcome.redemption, state.broker_url);
  if (auto r = records::write_ticket_file(game.install_dir, ticket_json); !r) {
    return std::unexpected(ticket_write_error(r.error()));
  }
  return {};
}

}  // namespace

std::string_view user_agent() {
  return s3::kLauncherUserAgent;
}

// Puts the ticket file's name before the system's text, so the message says which write failed.
CmdError ticket_write_error(const IoError& error) {
  return CmdError{fmt::format("writing {}: {}", records::kTicketFile, error.text()), std::nullopt};
}

// Runs the whole install on the calling thread and returns when it is finished or has failed. The
// consent check comes before the claim, so a refusal there leaves no entry and contacts nobody.
std::expected<InstallOutcome, CmdError> install_and_add_game(
    const AppState& state, const RedeemOutcome& outcome, const std::optional<NdaAccept>& nda_accept,
    bool notice_shown, const InstallStageHook& at_stage) {
  if (auto given = check_consent_given(outcome, nda_accept, notice_shown); !given) {
    return std::unexpected(std::move(given.error()));
  }
  // Held to the end: every way out, unwinding included, removes the entry.
  auto guard = begin_install(state.installs, outcome.redemption.campaign_id);
  // A second install of the same campaign is turned away here, before it can post consent or touch
  // the game's folder.
  if (!guard) return std::unexpected(from_message(std::string(kAlreadyDownloading)));

  if (auto recorded = record_consent_at_broker(state, outcome); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  reach(at_stage, InstallStage::kConsentRecorded);

  // From here the game is in the library; a failed or cancelled download returns without taking it
  // out again.
  const auto game = add_game_with_texts(state, outcome);
  if (!game) return std::unexpected(game.error());
  auto report = run_engine(state, *game, outcome.redemption.upload_token, *guard);
  if (!report) return std::unexpected(std::move(report.error()));
  // Fires before the library knows the new build, so a hook that reads the game's record here does
  // not find it yet.
  reach(at_stage, InstallStage::kEngineDone);

  // The build is committed: from here the cancel flag is not looked at.
  if (auto recorded = record_installed(state, *game, outcome, *report); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // Read again because the copy in hand dates from before set_installed and lacks the new build.
  // The game may also have left the library during the download, which is answered as an error.
  auto stored = state.game_store.find_game(game->id);
  if (!stored) return std::unexpected(from_message(std::string(kGameGoneAfterInstall)));
  return InstallOutcome{std::move(*stored), report->chunks_fetched, report->bytes_fetched,
                        report->up_to_date};
}

std::optional<InstallProgress> install_progress(const AppState& state,
                                                const std::string& campaign_id) {
  return state.installs->progress(campaign_id);
}

bool cancel_install(const AppState& state, const std::string& campaign_id) {
  // Only the engine is given the cancel flag, so a request that arrives after the build is
  // committed does not undo the install.
  return state.installs->cancel(campaign_id);
}

}  // namespace kavro::commands
