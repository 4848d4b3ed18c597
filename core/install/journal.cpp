#include "core/install/detail/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/text.h"
#include "core/install/detail/engine_file.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/install_state.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Windows reads a leading separator as a root, and "\\server" or "C:" as a prefix; the colon
// rule covers drives, the leading-separator rule covers roots and network prefixes.
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.find(':') != std::string_view::npos) return false;
  if (is_separator(path.front())) return false;
  bool first = true;
  while (!path.empty()) {
    std::size_t end = 0;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(end == path.size() ? end : end + 1);
    if (component.empty()) continue;
    if (component == "..") return false;
    if (component == "." && first) return false;
    first = false;
  }
  return true;
}

// What one journal writes and deletes, by manifest path.
struct JournalPaths {
  std::set<std::string, std::less<>> deletions;
  std::set<std::string, std::less<>> writes;
  std::set<std::string, std::less<>> folders_written;  // every folder above a write

  explicit JournalPaths(const std::vector<JournalEntry>& entries) {
    for (const JournalEntry& entry : entries) {
      if (!entry.from_staged) {
        deletions.insert(entry.path);
        continue;
      }
      writes.insert(entry.path);
      for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
           slash = entry.path.find('/', slash + 1)) {
        folders_written.insert(entry.path.substr(0, slash));
      }
    }
  }

  bool writes_above(std::string_view path) const {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (writes.contains(path.substr(0, slash))) return true;
    }
    return false;
  }
};

// Removes a file of the old build standing where this write needs a folder or a file; only a
// file or link is removed here, never a folder's content.
[[nodiscard]] std::expected<void, IoError> delete_entry(int root, std::string_view path,
                                                        FolderSet& changed) {
  auto parent = open_parent(root, path, false);
  if (!parent) return {};  // a folder of its path is missing, a link or a file: nothing inside
  const unsigned type = entry_type(parent->folder.get(), parent->name);
  if (type == 0 || type == S_IFDIR) return {};
  if (file_ops().unlink_at(parent->folder.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return changed.add(parent->folder.get());
}

// A path the journal deletes may stand in the way of one it writes, when a build turns a file
// into a folder ("data" to "data/x") or a folder into a file. Writes come first, so clear the
// way with the deletions the journal would make later, and remove folders only once empty.
[[nodiscard]] std::expected<void, IoError> clear_the_way(int root, const JournalEntry& entry,
                                                         const JournalPaths& paths,
                                                         FolderSet& changed) {
  const auto& deletions = paths.deletions;
  for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
       slash = entry.path.find('/', slash + 1)) {
    const std::string_view above = std::string_view(entry.path).substr(0, slash);
    if (!deletions.contains(above)) continue;
    if (auto done = delete_entry(root, above, changed); !done) return done;
  }
  // With no deletion inside the path, a folder standing there is the move's own to handle.
  const std::string inside = entry.path + "/";
  const auto first_inside = deletions.lower_bound(inside);
  if (first_inside == deletions.end() || !first_inside->starts_with(inside)) return {};
  auto parent = open_parent(root, entry.path, false);
  if (!parent || entry_type(parent->folder.get(), parent->name) != S_IFDIR) return {};
  std::vector<std::string> folders;
  for (auto it = first_inside; it != deletions.end() && it->starts_with(inside); ++it) {
    // A refused path is left for its own entry to report.
    if (!is_plain_relative(*it)) continue;
    if (auto done = delete_entry(root, *it, changed); !done) return done;
    for (std::size_t slash = it->rfind('/');
         slash != std::string::npos && slash > entry.path.size();
         slash = it->rfind('/', slash - 1)) {
      folders.push_back(it->substr(0, slash));
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  folders.push_back(entry.path);
  for (const auto& folder : folders) {
    auto holder = open_parent(root, folder, false);
    if (!holder) continue;
    // Only empty ones go.
    if (file_ops().unlink_at(holder->folder.get(), holder->name.c_str(), AT_REMOVEDIR) == 0) {
      if (auto added = changed.add(holder->folder.get()); !added) return added;
    }
  }
  return {};
}

IoError refused_pending(const std::filesystem::path& from) {
  return IoError::custom(IoKind::kOther, "refusing a pending file outside the install folder: " +
                                             text::debug_quote(from.string()));
}

struct ReplayFolders {
  int root;
  int pending;  // -1 when the pending folder is gone: every move is done already
  std::filesystem::path pending_path;  // lexically normal
};

// Whether `from` names a file directly inside this folder's pending folder. The folder itself
// is compared, not the spelling of its path: the journal keeps the path the writing run used,
// and the same install folder may be reached by another one (a relative path, a linked home).
bool inside_pending(const ReplayFolders& at, const std::filesystem::path& from) {
  if (from.parent_path().lexically_normal() == at.pending_path) return true;
  if (at.pending < 0) return false;
  struct stat named {};
  struct stat ours {};
  return ::stat(from.parent_path().c_str(), &named) == 0 && ::fstat(at.pending, &ours) == 0 &&
         named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
}

// A replay that stopped: `refused` when the journal itself is at fault (unreadable, or naming a
// path it may not), so that replaying it again can never succeed.
struct ReplayFailure {
  IoError error;
  bool refused = false;
};

std::unexpected<ReplayFailure> refusal(IoError e) {
  return std::unexpected(ReplayFailure{std::move(e), true});
}

// The checks of an entry that make a journal refused: its path, and its pending file's place.
[[nodiscard]] std::expected<void, IoError> check_entry(const ReplayFolders& at,
                                                       const JournalEntry& entry) {
  if (auto checked = join_install_path(at.pending_path, entry.path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!entry.from_staged) return {};
  // Only a file directly inside this folder's own pending folder is ever moved into the game.
  const std::filesystem::path& from = *entry.from_staged;
  const std::string name = from.filename().string();
  if (!inside_pending(at, from) || !is_plain_relative(name) ||
      name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return std::unexpected(refused_pending(from));
  }
  return {};
}

[[nodiscard]] std::expected<void, IoError> replay_entry(const ReplayFolders& at,
                                                        const JournalEntry& entry,
                                                        const JournalPaths& paths,
                                                        FolderSet& changed) {
  if (!entry.from_staged) {
    // A file already deleted by an earlier, interrupted replay is done; so is one whose place
    // a folder took (this journal's or the tester's, which is kept).
    return delete_entry(at.root, entry.path, changed);
  }
  const std::string name = entry.from_staged->filename().string();
  // A pending file already moved by an earlier, interrupted replay is done.
  if (at.pending < 0 || entry_type(at.pending, name) != S_IFREG) return {};
  if (auto cleared = clear_the_way(at.root, entry, paths, changed); !cleared) return cleared;
  auto parent = open_parent(at.root, entry.path, true, &changed);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const int folder = parent->folder.get();
  if (entry_type(folder, parent->name) == S_IFDIR) {
    // The tester's own files are inside: kept under a name beside it, and the build goes on.
    if (file_ops().unlink_at(folder, parent->name.c_str(), AT_REMOVEDIR) != 0) {
      if (auto moved = move_aside(folder, parent->name); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
  }
  // rename never follows a link at the target: a link standing there is replaced itself.
  if (file_ops().rename_at(at.pending, name.c_str(), folder, parent->name.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (auto added = changed.add(folder); !added) return added;
  return changed.add(at.pending);
}

}  // namespace

std::expected<std::filesystem::path, IoError> join_install_path(
    const std::filesystem::path& install_dir, std::string_view path) {
  if (!is_plain_relative(path)) {
    return std::unexpected(IoError::custom(
        IoKind::kOther, "refusing a path outside the install folder: " + text::debug_quote(path)));
  }
  return install_dir / path;
}

std::string journal_text(std::vector<JournalEntry> entries, const InstallState* state) {
  const Journal journal{std::string(layout::kJournalSchema), std::move(entries), std::nullopt};
  json::Value value = json::to_value(journal);
  // Set on the JSON value, so the manifest is not copied; the state's text is the one
  // save_install_state writes.
  if (state != nullptr) {
    value["state"] = json::to_value(*state);
    value["state"]["schema"] = std::string(layout::kStateSchema);
  }
  return json::write_pretty(value);
}

std::expected<void, IoError> write_journal_text(const std::filesystem::path& install_dir,
                                                std::string_view text) {
  return engine_file::write(install_dir, layout::kJournalFile, "journal", text);
}

std::expected<void, IoError> write_journal(const std::filesystem::path& install_dir,
                                           std::vector<JournalEntry> entries,
                                           const InstallState* state) {
  return write_journal_text(install_dir, journal_text(std::move(entries), state));
}

namespace {

// The entries of the journal in the folder, carried out, and the journal then deleted.
[[nodiscard]] std::expected<void, ReplayFailure> carry_out(
    const std::filesystem::path& install_dir, const std::vector<JournalEntry>& entries,
    const std::function<std::expected<void, IoError>()>& then = nullptr) {
  const auto failed = [](IoError e) { return std::unexpected(ReplayFailure{std::move(e)}); };
  auto root = open_install_folder(install_dir, false);
  if (!root) return failed(std::move(root.error()));
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, false);
  if (!engine) return failed(std::move(engine.error()));
  auto pending = open_engine_folder(engine->get(), layout::kPendingDir, false);
  std::error_code ec;
  const auto absolute_dir = std::filesystem::absolute(install_dir, ec);
  if (ec) return failed(IoError::from_error_code(ec));
  const ReplayFolders at{root->get(), pending ? pending->get() : -1,
                         layout::pending_dir(absolute_dir).lexically_normal()};
  const JournalPaths paths(entries);
  FolderSet changed;
  for (const JournalEntry& entry : entries) {
    if (auto checked = check_entry(at, entry); !checked) return refusal(checked.error());
    if (auto done = replay_entry(at, entry, paths, changed); !done) return failed(done.error());
  }
  // The moves are on stable storage before the journal goes, and before the state names the
  // new build.
  if (auto flushed = changed.flush_all(); !flushed) return failed(flushed.error());
  if (then) {
    if (auto done = then(); !done) return failed(done.error());
  }
  if (file_ops().unlink_at(engine->get(), layout::kJournalFile.data(), 0) != 0) {
    return failed(IoError::from_errno(errno));
  }
  if (auto flushed = flush(engine->get()); !flushed) return failed(flushed.error());
  return {};
}

[[nodiscard]] std::expected<void, ReplayFailure> replay(const std::filesystem::path& install_dir) {
  auto bytes = engine_file::read_bytes(install_dir, layout::kJournalFile);
  if (!bytes) return std::unexpected(ReplayFailure{std::move(bytes.error())});
  if (!*bytes) return {};
  auto journal = json::read_text<Journal>(**bytes);
  if (!journal) {
    return refusal(
        engine_file::unreadable(layout::journal_path(install_dir), journal.error().message));
  }
  if (!journal->state) return carry_out(install_dir, journal->entries);
  // The state is saved from the same text as the commit that wrote the journal saves it.
  const std::string state_text = install_state_text(*journal->state);
  return carry_out(install_dir, journal->entries, [&]() -> std::expected<void, IoError> {
    auto written = write_install_state_unplaced(install_dir, state_text);
    if (!written) return std::unexpected(std::move(written.error()));
    return put_in_place(written->file);
  });
}

}  // namespace

std::expected<void, IoError> replay_journal(const std::filesystem::path& install_dir) {
  auto replayed = replay(install_dir);
  if (!replayed) return std::unexpected(std::move(replayed.error().error));
  return {};
}

std::expected<void, IoError> replay_written_journal(
    const std::filesystem::path& install_dir, const std::vector<JournalEntry>& entries,
    const std::function<std::expected<void, IoError>()>& then) {
  auto replayed = carry_out(install_dir, entries, then);
  if (!replayed) return std::unexpected(std::move(replayed.error().error));
  return {};
}

namespace {

// Journals set aside are kept for a person to look at, the latest few only.
constexpr std::size_t kJournalsKeptAside = 3;

void remove_older_set_aside(int engine) {
  const std::string prefix = std::string(layout::kJournalFile) + ".kavro-moved-";
  // By the time each was set aside: the rename changed its inode, and a name freed here may
  // be taken again by a later one.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::string>> aside;
  if (DIR* listing = ::fdopendir(::dup(engine))) {
    while (const dirent* e = ::readdir(listing)) {
      struct stat st {};
      if (!std::string_view(e->d_name).starts_with(prefix) ||
          ::fstatat(engine, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      aside.push_back({{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}, e->d_name});
    }
    ::closedir(listing);
  }
  if (aside.size() <= kJournalsKeptAside) return;
  std::sort(aside.begin(), aside.end());
  for (std::size_t i = 0; i + kJournalsKeptAside < aside.size(); ++i) {
    (void)file_ops().unlink_at(engine, aside[i].second.c_str(), 0);
  }
}

}  // namespace

std::expected<void, IoError> replay_or_set_aside(const std::filesystem::path& install_dir) {
  auto replayed = replay(install_dir);
  if (replayed) return {};
  if (!replayed.error().refused) return std::unexpected(std::move(replayed.error().error));
  const IoError& why = replayed.error().error;
  auto root = open_install_folder(install_dir, false);
  if (!root) return std::unexpected(std::move(root.error()));
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, false);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto aside = move_aside(engine->get(), layout::kJournalFile);
  if (!aside) return std::unexpected(std::move(aside.error()));
  remove_older_set_aside(engine->get());
  if (auto flushed = flush(engine->get()); !flushed) return flushed;
  return std::unexpected(IoError::custom(
      why.kind, fmt::format("{}; the journal was moved aside to {}", why.text(), *aside)));
}

}  // namespace kavro::install
