#include "core/install/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/common/file_io.h"
#include "core/common/text.h"
#include "core/install/install_layout.h"
#include "core/install/install_state.h"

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

// A path the journal deletes may stand in the way of one it writes, when a build turns a file
// into a folder ("data" to "data/x") or a folder into a file. Writes come first, so clear the
// way with the deletions the journal would make later, and remove folders only once empty.
std::expected<void, IoError> clear_the_way(const std::filesystem::path& install_dir,
                                           const JournalEntry& entry, const JournalPaths& paths) {
  const auto& deletions = paths.deletions;
  for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
       slash = entry.path.find('/', slash + 1)) {
    const std::string_view above = std::string_view(entry.path).substr(0, slash);
    if (!deletions.contains(above)) continue;
    std::error_code ec;
    const auto path = install_dir / above;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
        ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  const auto target = install_dir / entry.path;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) return {};
  const std::string inside = entry.path + "/";
  std::vector<std::filesystem::path> folders;
  for (auto it = deletions.lower_bound(inside); it != deletions.end() && it->starts_with(inside);
       ++it) {
    // A refused path is left for its own entry to report.
    const auto path = join_install_path(install_dir, *it);
    if (!path) continue;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(IoError::from_errno(errno));
    }
    for (auto up = path->parent_path(); up != target && up.native().size() > target.native().size();
         up = up.parent_path()) {
      folders.push_back(up);
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  folders.push_back(target);
  for (const auto& folder : folders) ::rmdir(folder.c_str());  // only empty ones go
  return {};
}

std::expected<void, IoError> replay_entry(const std::filesystem::path& install_dir,
                                          const JournalEntry& entry, const JournalPaths& paths) {
  auto target = join_install_path(install_dir, entry.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!entry.from_staged) {
    // A file already deleted by an earlier, interrupted replay is done; so is one whose place
    // this journal gave to a folder, or whose folder it turned into a file.
    if (::unlink(target->c_str()) != 0 && errno != ENOENT &&
        !(errno == EISDIR && paths.folders_written.contains(entry.path)) &&
        !(errno == ENOTDIR && paths.writes_above(entry.path))) {
      return std::unexpected(IoError::from_errno(errno));
    }
    return {};
  }
  if (auto cleared = clear_the_way(install_dir, entry, paths); !cleared) return cleared;
  if (auto made = create_folders(target->parent_path()); !made) return made;
  std::error_code ec;
  // A pending file already moved by an earlier, interrupted replay is done.
  if (!std::filesystem::is_regular_file(*entry.from_staged, ec)) return {};
  if (::rename(entry.from_staged->c_str(), target->c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, IoError> join_install_path(
    const std::filesystem::path& install_dir, std::string_view path) {
  if (!is_plain_relative(path)) {
    return std::unexpected(IoError::custom(
        IoKind::Other, "refusing a path outside the install folder: " + text::debug_quote(path)));
  }
  return install_dir / path;
}

std::expected<void, IoError> write_journal(const std::filesystem::path& install_dir,
                                           std::vector<JournalEntry> entries) {
  const Journal journal{std::string(layout::kJournalSchema), std::move(entries)};
  return engine_file::write(layout::journal_path(install_dir),
                            layout::journal_temp_path(install_dir), json::to_value(journal));
}

std::expected<void, IoError> replay_journal(const std::filesystem::path& install_dir) {
  const auto path = layout::journal_path(install_dir);
  auto journal = engine_file::read<Journal>(path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (!*journal) return {};
  const JournalPaths paths((*journal)->entries);
  for (const JournalEntry& entry : (*journal)->entries) {
    if (auto done = replay_entry(install_dir, entry, paths); !done) return done;
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace kavro::install
