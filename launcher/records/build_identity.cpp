/*
 * Builds the identity record of an installed build and writes it, or a redemption ticket, into a
 * game's folder. Both writers turn their value into text first, then create the folder, then hand
 * the bytes to replace_file, and the first of those file steps to fail ends the call with its
 * IoError. GameStore::write_identity joins the two parts: it makes a fresh record from a Game
 * entry, adds the campaign and writes it to the entry's install folder.
 */
#include "launcher/records/build_identity.h"

#include "core/common/file_io.h"
#include "core/common/file_ops.h"
#include "core/common/time.h"
#include "core/session-format/build_rules.h"
#include "launcher/records/game_store.h"

namespace kavro::records {

using session_format::kEngineFolder;

BuildIdentity BuildIdentity::make(std::string_view project_id, std::string_view branch,
                                  std::string_view build_id,
                                  std::chrono::system_clock::time_point now) {
  BuildIdentity identity;
  identity.schema = kBuildIdentitySchemaId;
  identity.project_id = project_id;
  identity.branch = branch;
  identity.build_id = build_id;
  identity.installed_utc = format_utc_millis(now);
  return identity;
}

std::expected<void, IoError> BuildIdentity::write(const std::filesystem::path& folder) const {
  const std::string bytes = json::to_pretty(*this);
  if (auto made = create_folders(folder); !made) return made;
  // The install folder is the game's: the temporary file is written in the engine's own folder.
  return replace_file(folder / kBuildIdentityFile, ".tmp", bytes,
                      {.leftovers = Leftovers::kAnyStem, .temp_folder = kEngineFolder});
}

// Works from the entry it is given alone: games.json is neither read nor locked, and recording the
// build in the library is left to set_installed.
std::expected<void, IoError> GameStore::write_identity(const Game& game,
                                                       std::string_view build_id) const {
  BuildIdentity identity = BuildIdentity::make(game.project_id, game.branch, build_id);
  identity.campaign_id = game.campaign_id;
  return identity.write(game.install_dir);
}

std::expected<void, IoError> write_ticket_file(const std::filesystem::path& folder,
                                               const json::Value& ticket) {
  std::string bytes;
  // An exception from the JSON writer becomes kInvalidData here, before the folder is created or
  // the old ticket is touched.
  try {
    bytes = json::write_pretty(ticket);
  } catch (const std::exception& e) {
    return std::unexpected(IoError::custom(IoKind::kInvalidData, e.what()));
  }
  if (auto made = create_folders(folder); !made) return made;
  // The ticket carries the upload token: readable by its owner only.
  return replace_file(
      folder / kTicketFile, ".tmp", bytes,
      {.mode = 0600, .leftovers = Leftovers::kAnyStem, .temp_folder = kEngineFolder});
}

}  // namespace kavro::records
