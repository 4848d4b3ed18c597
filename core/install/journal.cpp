#include "core/install/journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::expected<void, IoError> replay_entry(const std::filesystem::path& install_dir,
                                          const JournalEntry& entry) {
  auto target = join_install_path(install_dir, entry.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!entry.from_staged) {
    // A file already deleted by an earlier, interrupted replay is done.
    if (::unlink(target->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno));
    }
    return {};
  }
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
  for (const JournalEntry& entry : (*journal)->entries) {
    if (auto done = replay_entry(install_dir, entry); !done) return done;
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace kavro::install
