/*
 * Keeps the accepted or shown words of a game as a text file and, under the same lock, updates the
 * game's record of them in the library. Both setters go through keep_copy with a small function
 * that decides whether the record changes; both getters take the recorded hash from the game and
 * hand back the file's text only on a match. The id is checked before every file access, because
 * it becomes the file's name.
 */
#include "launcher/records/kept_copy.h"

#include <algorithm>

#include "core/common/file_io.h"
#include "core/common/file_ops.h"
#include "core/common/hash.h"
#include "core/common/text.h"
#include "launcher/records/game_store.h"
#include "launcher/records/home.h"

namespace kavro::records {
namespace {

// Pastes the id into a path unchecked, so callers must have passed it through is_copy_file_id
// first.
std::filesystem::path copy_file(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".txt");
}

// The kept words of the first entry with `id`, checked against the hash its state records.
template <class State>
std::optional<std::string> kept_words(const GameStore& store, std::string_view folder,
                                      std::string_view id, std::optional<State> Game::*state) {
  const std::optional<Game> game = store.find_game(id);
  if (!game || !((*game).*state)) return std::nullopt;
  return read_text_copy(store.home() / folder, id, ((*game).*state)->sha256);
}

}  // namespace

bool is_copy_file_id(std::string_view id) {
  // Plain ASCII ranges keep the answer independent of the locale, and each byte of a non-ASCII
  // letter fails them. The emptiness test is needed because all_of is true for no characters.
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::expected<void, IoError> write_text_copy(const std::filesystem::path& folder,
                                             std::string_view id, std::string_view text) {
  if (!is_copy_file_id(id)) {
    return std::unexpected(
        IoError::custom(IoKind::kInvalidInput, "not a game id this launcher made"));
  }
  if (auto made = create_folders(folder); !made) return made;
  return replace_file(copy_file(folder, id), ".part", text,
                      {.leftovers = Leftovers::kAnyStem, .temp_folder = kRecordsTempFolder});
}

std::optional<std::string> read_text_copy(const std::filesystem::path& folder, std::string_view id,
                                          std::string_view expected) {
  if (!is_copy_file_id(id)) return std::nullopt;
  auto bytes = read_file(copy_file(folder, id));
  if (!bytes || !text::is_valid_utf8(*bytes) || sha256_hex(*bytes) != expected) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

void remove_text_copy(const std::filesystem::path& folder, std::string_view id) {
  if (!is_copy_file_id(id)) return;
  // Best effort: a copy left behind is never shown once its game is gone.
  (void)remove_file(copy_file(folder, id));
}

std::expected<void, IoError> GameStore::keep_copy(std::string_view folder, std::string_view id,
                                                  std::string_view text,
                                                  const std::function<void(Game&)>& record) const {
  // The lock is held until return, so the list loaded below can't be changed by another holder
  // before it is saved.
  auto held = lock_library();
  if (!held) return std::unexpected(std::move(held.error()));
  // The words go down before the record. If the save then fails, the old record's hash no longer
  // fits the new words, and the getter answers none instead of showing them under the old version.
  if (auto written = write_text_copy(home() / folder, id, text); !written) return written;
  std::vector<Game> games = load();
  // An id that isn't in the library is no error: the copy stays and the list is saved as loaded.
  if (auto it = std::ranges::find(games, id, &Game::id); it != games.end()) record(*it);
  return save_locked(games);
}

std::expected<void, IoError> GameStore::set_nda(std::string_view id, const NdaState& state,
                                                std::string_view text) const {
  // The caller must supply state.sha256 as the hash of `text`; it isn't computed here, and a wrong
  // one makes nda_text answer none.
  return keep_copy(kNdaFolder, id, text, [&](Game& game) {
    // The same words under another version count as a new acceptance.
    if (!game.nda || game.nda->version != state.version || game.nda->sha256 != state.sha256) {
      game.nda = state;
    }
  });
}

std::expected<void, IoError> GameStore::set_privacy_notice(std::string_view id,
                                                           const NoticeState& state,
                                                           std::string_view text) const {
  return keep_copy(kPrivacyNoticeFolder, id, text, [&](Game& game) {
    // Words already shown stay recorded with the version and time they were first shown under.
    if (!game.privacy_notice || game.privacy_notice->sha256 != state.sha256) {
      game.privacy_notice = state;
    }
  });
}

std::optional<std::string> GameStore::nda_text(std::string_view id) const {
  return kept_words(*this, kNdaFolder, id, &Game::nda);
}

std::optional<std::string> GameStore::privacy_notice_text(std::string_view id) const {
  return kept_words(*this, kPrivacyNoticeFolder, id, &Game::privacy_notice);
}

}  // namespace kavro::records
