/*
 * Keeps the launcher's library of games as one JSON list and measures or deletes the games'
 * folders. Adding, marking as installed and forgetting a game all take the library lock, load the
 * whole list, change that copy and write it back through save_locked; lookups load without the
 * lock. The lock is not recursive, so code that holds it must call save_locked and never save.
 * Before a folder is deleted or measured for a game, owned_install_dir has to confirm that it is
 * the launcher's own.
 */
#include "launcher/records/game_store.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>

#include "core/common/file_ops.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/common/time.h"
#include "launcher/records/home.h"

namespace kavro::records {
namespace {

constexpr std::string_view kNotOwnedMessage =
    "this game's folder is not inside the launcher's own games folder, so it will not be "
    "deleted";

// One lock per games.json for the whole process, found by the file's absolute path so that
// every store made over the same file shares it.
std::shared_ptr<std::mutex> library_lock(const std::filesystem::path& games_json) {
  // Guards the map alone and is held just for the lookup; the mutex handed out is locked later, by
  // lock_library.
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(games_json, ec);
  // The path is normalised by its text, so "/h/x/../games.json" and "/h/games.json" share the key
  // "/h/games.json". If no absolute path can be had, the path as given is the key.
  const std::string key = (ec ? games_json : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  std::shared_ptr<std::mutex>& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Sixteen random bytes give an id of 32 lower-case hex digits, which also serves as the name of
// the game's folder.
[[nodiscard]] std::expected<std::string, IoError> new_game_id() {
  if (!sodium_ready()) {
    return std::unexpected(
        IoError::custom(IoKind::kOther, "the system's random source is not available"));
  }
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return text::hex_lower(bytes);
}

// Answers games.end() when no entry has the id, and the first entry when several do. The iterator
// points into the caller's vector, so it is void once the vector grows.
auto first_with_id(std::vector<Game>& games, std::string_view id) {
  return std::ranges::find(games, id, &Game::id);
}

std::optional<std::vector<Game>> parse_library(std::string_view bytes) {
  auto games = json::read_text<std::vector<Game>>(bytes);
  if (!games) return std::nullopt;
  return std::move(*games);
}

// Before a save replaces a library that does not read (it loaded as empty), the file is moved
// to a name beside it that carries the time, so a damaged library is never simply lost.
[[nodiscard]] std::expected<void, IoError> set_aside_unreadable(
    const std::filesystem::path& games_json) {
  const auto current = read_file(games_json);
  if (current) {
    // An empty file, a library that parses and a missing file hold nothing to rescue. Whatever
    // else stands there is moved, including a file that exists but could not be read.
    if (current->empty() || parse_library(*current)) return {};
  } else if (current.error().kind == IoKind::kNotFound) {
    return {};
  }
  std::string stamp = format_utc_millis(std::chrono::system_clock::now());
  // "2026-09-28T10:00:00.123Z" becomes "2026-09-28T10-00-00.123Z", without colons in the file
  // name.
  std::ranges::replace(stamp, ':', '-');
  std::filesystem::path base = games_json;
  base += ".unreadable-" + stamp;
  std::filesystem::path aside = base;
  std::error_code ec;
  // rename would replace a file already at the target, so a taken name gets "-2", then "-3" and so
  // on. symlink_status makes a link count as taken even when its target is missing.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = base;
    aside += "-" + std::to_string(n);
  }
  if (std::rename(games_json.c_str(), aside.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}

// A path's components by its text alone; "/" stands for a leading separator.
std::vector<std::string> path_components(std::string_view text) {
  // "/h//games/ab/" gives "/", "h", "games", "ab", and "C:\Games" gives "c:", "Games". A ".." is
  // kept as a component and not resolved.
  std::vector<std::string> out;
  if (!text.empty() && is_separator(text.front())) out.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    // Only trailing separators were left, and they must not add an empty component.
    if (i == start) break;
    std::string part(text.substr(start, i - start));
    // "." only counts as the start of a relative path.
    if (part == "." && !out.empty()) continue;
    if (out.empty() && is_drive(part)) part[0] = text::ascii_lower(part[0]);
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

// lock_ is computed from the stored games_json_, not from the moved-from parameter, so games_json_
// has to be declared before lock_ in the class.
GameStore::GameStore(std::filesystem::path games_json)
    : games_json_(std::move(games_json)), lock_(library_lock(games_json_)) {}

std::expected<GameStore, IoError> GameStore::open(const EnvLookup& env) {
  const std::filesystem::path home = launcher_home(env);
  if (auto made = create_folders(home); !made) return std::unexpected(made.error());
  return GameStore(home / kGamesFile);
}

std::filesystem::path GameStore::home() const {
  std::filesystem::path parent = games_json_.parent_path();
  // A bare file name has no parent path; its home is the current folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A missing, unreadable or damaged library loads as an empty list, with no error. That is why
// save_locked sets such a file aside before writing.
std::vector<Game> GameStore::load() const {
  const auto bytes = read_file(games_json_);
  if (!bytes) return {};
  return parse_library(*bytes).value_or(std::vector<Game>{});
}

// Takes the mutex first, so threads of this process queue there and one at a time asks for the
// file lock. Both are held until the returned LibraryLock is destroyed; if the file lock fails,
// the mutex is released on return. The file lock has a file of its own, because games.json itself
// can be renamed during a save.
std::expected<GameStore::LibraryLock, IoError> GameStore::lock_library() const {
  std::unique_lock in_process(*lock_);
  std::filesystem::path lock_file = games_json_;
  lock_file += kGamesLockSuffix;
  auto across_processes = FileLock::acquire(lock_file);
  if (!across_processes) return std::unexpected(std::move(across_processes.error()));
  return LibraryLock{std::move(in_process), std::move(*across_processes)};
}

// The given list replaces the one on disk as a whole; nothing is merged.
std::expected<void, IoError> GameStore::save(const std::vector<Game>& games) const {
  auto held = lock_library();
  if (!held) return std::unexpected(std::move(held.error()));
  return save_locked(games);
}

// The caller must hold lock_library: setting the old file aside and writing the new one are two
// steps that no other save may come between.
std::expected<void, IoError> GameStore::save_locked(const std::vector<Game>& games) const {
  const std::string bytes = json::to_pretty(games);
  if (auto aside = set_aside_unreadable(games_json_); !aside) return aside;
  return replace_file(games_json_, ".tmp", bytes,
                      {.leftovers = Leftovers::kAnyStem, .temp_folder = kRecordsTempFolder});
}

std::expected<Game, IoError> GameStore::add_game(std::string_view display_name,
                                                 std::string_view campaign_id,
                                                 std::string_view project_id,
                                                 std::string_view branch, bool requires_nda) const {
  auto held = lock_library();
  if (!held) return std::unexpected(std::move(held.error()));
  // Loaded under the lock, so two calls at once for the same project, branch and campaign end with
  // one entry. The existing entry is returned as it is, and the new display name and NDA flag are
  // ignored.
  std::vector<Game> games = load();
  for (const Game& g : games) {
    if (g.project_id == project_id && g.branch == branch && g.campaign_id == campaign_id) {
      return g;
    }
  }
  // A folder name that JSON cannot hold would be recorded as a different folder.
  if (!text::is_valid_utf8(home().string())) {
    return std::unexpected(
        IoError::custom(IoKind::kInvalidData,
                        "the launcher's home folder is not valid UTF-8 text, so a game's "
                        "folder in it cannot be recorded"));
  }
  auto id = new_game_id();
  if (!id) return std::unexpected(id.error());
  Game game;
  game.id = *id;
  game.display_name = display_name;
  game.project_id = project_id;
  game.branch = branch;
  game.campaign_id = campaign_id;
  game.requires_nda = requires_nda;
  // owned_install_dir later accepts exactly this shape: home, the games folder, then the id. The
  // folder itself is not created here.
  game.install_dir = home() / kGamesFolder / *id;
  game.added_utc = format_utc_millis(std::chrono::system_clock::now());
  games.push_back(game);
  if (auto saved = save_locked(games); !saved) return std::unexpected(saved.error());
  return game;
}

// An unknown id is not an error: the list is saved again unchanged.
std::expected<void, IoError> GameStore::set_installed(std::string_view id,
                                                      std::string_view build_id,
                                                      std::uint64_t seq) const {
  auto held = lock_library();
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<Game> games = load();
  if (auto it = first_with_id(games, id); it != games.end()) {
    it->installed_build_id = std::string(build_id);
    it->installed_seq = seq;
  }
  return save_locked(games);
}

std::optional<Game> GameStore::find_game(std::string_view id) const {
  std::vector<Game> games = load();
  if (auto it = first_with_id(games, id); it != games.end()) return std::move(*it);
  return std::nullopt;
}

// An error means the list could not be locked or saved; an empty optional means no entry had the
// id.
std::expected<std::optional<Game>, IoError> GameStore::forget_game(std::string_view id) const {
  auto held = lock_library();
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<Game> games = load();
  std::optional<Game> removed;
  if (auto it = first_with_id(games, id); it != games.end()) {
    removed = std::move(*it);
    games.erase(it);
  }
  if (auto saved = save_locked(games); !saved) return std::unexpected(saved.error());
  // Only once the shortened list is saved: a failed save must leave the copies for the entry.
  if (removed) {
    remove_text_copy(home() / kNdaFolder, removed->id);
    remove_text_copy(home() / kPrivacyNoticeFolder, removed->id);
  }
  return removed;
}

// The files go first and the entry last, so a deletion that fails leaves the entry in the library
// and can be tried again.
std::expected<std::optional<Game>, IoError> GameStore::remove_game_and_files(
    std::string_view id) const {
  const std::optional<Game> game = find_game(id);
  if (!game) return std::nullopt;
  const auto dir = owned_install_dir(*game);
  if (!dir) {
    return std::unexpected(IoError::custom(IoKind::kInvalidInput, std::string(kNotOwnedMessage)));
  }
  // remove_all removes a link as the link and never descends into what it points to. The
  // library lock is not held here: deleting a large folder must not stall a running install.
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  // A folder that is already gone counts as deleted, so its entry can still be removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(IoError::from_error_code(ec));
  }
  return forget_game(id);
}

// Compares by text, without asking the file system: with home "/h", a games folder named "games"
// and id "ab", "/h/games/ab" is accepted, while "/h/games/ab/sub", "/h/games" and
// "/h/games/x/../ab" are not.
std::optional<std::filesystem::path> GameStore::owned_install_dir(const Game& game) const {
  std::vector<std::string> parts = path_components(game.install_dir.string());
  if (parts.empty()) return std::nullopt;
  const std::string last = std::move(parts.back());
  parts.pop_back();
  // The special names are refused even when the entry's id equals them: an id of ".." would
  // otherwise make the games folder's parent count as a game.
  if (last == "/" || last == "." || last == ".." || last != game.id) return std::nullopt;
  if (parts != path_components((home() / kGamesFolder).string())) return std::nullopt;
  return game.install_dir;
}

// Answers 0 for an unknown id and for a folder that is not the launcher's own.
std::uint64_t GameStore::game_bytes(std::string_view id) const {
  const std::optional<Game> game = find_game(id);
  if (!game) return 0;
  const auto dir = owned_install_dir(*game);
  return dir ? folder_size(*dir) : 0;
}

// Adds up file sizes through all subfolders. Links are skipped, so nothing outside the folder is
// counted and a link back to a parent cannot cause endless recursion.
std::uint64_t folder_size(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  // An error while advancing turns the iterator into the end iterator, so the loop stops with the
  // total so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const std::filesystem::file_status status = it->symlink_status(entry_ec);
    // An entry whose status cannot be had, such as one deleted meanwhile, is left out instead of
    // failing the count.
    if (entry_ec || std::filesystem::is_symlink(status)) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_size(it->path());
      continue;
    }
    // The size comes from a stat of the entry; the file itself is never opened.
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace kavro::records
