// The game library "games.json" in the launcher home: one Game record per game the tester
// added, and the GameStore operations that list, add, update, find, forget, remove and measure
// games. Nothing is cached: every operation reads the whole file, every change writes it whole.
//
// Threads and processes: any. Every read-modify-write of one games.json is serialised by one
// lock per path for the whole process (an install's worker thread and the main thread both
// change the library) and, across processes, by an flock on "games.json.lock" beside it. Reads
// take no lock: the file is only ever replaced by a rename from a temporary name unique to its
// writer, so a reader sees the old library or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "launcher/records/home.h"
#include "launcher/records/kept_copy.h"

namespace kavro::records {

struct Game {
  std::string id;  // 32 lower-case hex digits; names the install folder and the kept copies
  std::string display_name;
  std::string project_id;
  std::string branch;
  std::string campaign_id;
  bool requires_nda = false;
  std::optional<NdaState> nda;
  std::optional<NoticeState> privacy_notice;
  std::filesystem::path install_dir;
  std::optional<std::string> installed_build_id;  // none until an install completes
  std::optional<std::uint64_t> installed_seq;
  std::string added_utc;

  bool operator==(const Game&) const = default;

  static constexpr std::string_view json_name = "Game";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &Game::id),
                      json::field("display_name", &Game::display_name),
                      json::field("project_id", &Game::project_id),
                      json::field("branch", &Game::branch),
                      json::field("campaign_id", &Game::campaign_id),
                      json::field("requires_nda", &Game::requires_nda),
                      json::field("nda", &Game::nda),
                      json::field("privacy_notice", &Game::privacy_notice),
                      json::field("install_dir", &Game::install_dir),
                      json::field("installed_build_id", &Game::installed_build_id),
                      json::field("installed_seq", &Game::installed_seq),
                      json::field("added_utc", &Game::added_utc)};
  }
};

inline constexpr std::string_view kGamesFile = "games.json";
inline constexpr std::string_view kGamesFolder = "games";
inline constexpr std::string_view kGamesLockSuffix = ".lock";  // after the games.json path

class GameStore {
 public:
  // Resolves the launcher home (see launcher_home) and creates it with its parents. The
  // library file itself is created by the first save.
  [[nodiscard]] static std::expected<GameStore, IoError> open(const EnvLookup& env = process_env);

  // A store over the given games.json path; its folder is the launcher home ("." when the
  // path names no folder).
  explicit GameStore(std::filesystem::path games_json);

  const std::filesystem::path& games_json() const { return games_json_; }
  std::filesystem::path home() const;

  // The library in file order. A missing, empty or unreadable file is an empty library.
  std::vector<Game> load() const;

  // Replaces games.json with the pretty form of `games` through "games.<pid>-<n>.json.tmp" and a
  // rename.
  // A games.json that exists but does not read is first moved aside to
  // "games.json.unreadable-<time>" beside it, so that nothing of it is lost.
  [[nodiscard]] std::expected<void, IoError> save(const std::vector<Game>& games) const;

  // The existing entry for (project_id, branch, campaign_id), unchanged and with nothing
  // written; else a new entry with a fresh random id, appended and saved.
  [[nodiscard]] std::expected<Game, IoError> add_game(std::string_view display_name,
                                                      std::string_view campaign_id,
                                                      std::string_view project_id,
                                                      std::string_view branch,
                                                      bool requires_nda) const;

  // Records the completed build on the first entry with `id`; saves in every case.
  [[nodiscard]] std::expected<void, IoError> set_installed(std::string_view id,
                                                           std::string_view build_id,
                                                           std::uint64_t seq) const;

  std::optional<Game> find_game(std::string_view id) const;

  // Takes out the first entry with `id` and saves (in every case); only after that save
  // deletes the entry's kept copies. Answers the removed entry.
  [[nodiscard]] std::expected<std::optional<Game>, IoError> forget_game(std::string_view id) const;

  // Deletes the entry's install folder (links inside removed as links, never followed), then
  // forgets the entry. An install folder outside the launcher's games folder is refused with
  // kInvalidInput and nothing changes. No entry: none, nothing deleted or written.
  [[nodiscard]] std::expected<std::optional<Game>, IoError> remove_game_and_files(
      std::string_view id) const;

  // The game's install_dir when, by its text alone, it is "<home>/games/<id>": both separators,
  // runs of them and a trailing one accepted, "." dropped, ".." kept as a name, drive letters
  // compared without case, everything else exactly.
  std::optional<std::filesystem::path> owned_install_dir(const Game& game) const;

  // folder_size of the first entry's owned install folder; 0 otherwise.
  std::uint64_t game_bytes(std::string_view id) const;

  // Kept copies (kept_copy.cpp). Each writes the copy first; a failure there returns at once
  // and games.json is not touched. Then the first entry with `id` records the state: an NDA
  // state is kept when version and sha256 both equal the new one's, a notice state when sha256
  // alone does; otherwise the new state replaces it. The library is saved in every case.
  [[nodiscard]] std::expected<void, IoError> set_nda(std::string_view id, const NdaState& state,
                                                     std::string_view text) const;
  [[nodiscard]] std::expected<void, IoError> set_privacy_notice(std::string_view id,
                                                                const NoticeState& state,
                                                                std::string_view text) const;
  // The kept words of the first entry with `id`, while they match its recorded sha256.
  std::optional<std::string> nda_text(std::string_view id) const;
  std::optional<std::string> privacy_notice_text(std::string_view id) const;

  // Writes "kavro-build.json" for the game's build into its install_dir (build_identity.cpp).
  // games.json is neither read nor changed.
  [[nodiscard]] std::expected<void, IoError> write_identity(const Game& game,
                                                            std::string_view build_id) const;

 private:
  // Held around every read-modify-write, taken in this order and let go in the other.
  struct LibraryLock {
    std::unique_lock<std::mutex> in_process;
    FileLock across_processes;
  };
  [[nodiscard]] std::expected<LibraryLock, IoError> lock_library() const;
  [[nodiscard]] std::expected<void, IoError> save_locked(const std::vector<Game>& games) const;
  [[nodiscard]] std::expected<void, IoError> keep_copy(
      std::string_view folder, std::string_view id, std::string_view text,
      const std::function<void(Game&)>& record) const;

  std::filesystem::path games_json_;
  std::shared_ptr<std::mutex> lock_;  // shared by every store over the same games.json
};

// Total bytes below `folder` from its listings: symbolic links count 0 and are not followed,
// folders count their own folder_size, anything else its listed size. A folder or entry that
// cannot be listed counts 0. Never fails.
std::uint64_t folder_size(const std::filesystem::path& folder);

}  // namespace kavro::records
