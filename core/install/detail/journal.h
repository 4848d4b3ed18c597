// The commit journal: the renames and deletions that turn an install folder into the new build.
// It is written whole (journal.json.tmp, then a rename) before anything is moved, and replaying
// it again after a crash at any point finishes the commit with the same end result.
//
// Threads: the install's thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/install/detail/install_state.h"

namespace kavro::install {

struct JournalEntry {
  std::string path;  // the manifest path: relative, "/"-separated
  // The absolute path of the assembled pending file to move onto `path`; none deletes `path`.
  std::optional<std::filesystem::path> from_staged;

  bool operator==(const JournalEntry&) const = default;

  static constexpr std::string_view json_name = "JournalEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &JournalEntry::path),
                      json::field("from_staged", &JournalEntry::from_staged)};
  }
};

struct Journal {
  std::string schema;  // written as "kavro.install-journal/v1"; not checked when read
  std::vector<JournalEntry> entries;  // in the order they are carried out
  // The state of the build the entries complete, saved by the replay before the journal goes:
  // once any entry is carried out the folder holds that build, whichever release a later run
  // installs. Left out by journals of earlier versions, whose replay keeps the state as it is.
  std::optional<InstallState> state;

  static constexpr std::string_view json_name = "Journal";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &Journal::schema),
                      json::field("entries", &Journal::entries),
                      json::field_omitted_when_none("state", &Journal::state)};
  }
};

// Writes .kavro-install/journal.json (through a temporary file, flushed before and after the
// rename) holding the entries and, when given, the state they complete.
[[nodiscard]] std::expected<void, IoError> write_journal(const std::filesystem::path& install_dir,
                                                         std::vector<JournalEntry> entries,
                                                         const InstallState* state = nullptr);

// The two halves of write_journal, for a commit that makes the text ready before it writes: the
// journal as it is written, and that text written the same way.
[[nodiscard]] std::string journal_text(std::vector<JournalEntry> entries,
                                       const InstallState* state = nullptr);
[[nodiscard]] std::expected<void, IoError> write_journal_text(
    const std::filesystem::path& install_dir, std::string_view text);

// Carries out .kavro-install/journal.json, if there is one, saves the state it holds (flushed,
// under the same flush of the engine's folder as the journal's deletion), and then deletes it.
// Deletions of
// files already gone and moves whose pending file is gone count as done. Nothing follows a link:
// a link where the build needs a file or folder is replaced, and a folder of the tester's where
// the build needs a file is moved aside ("<name>.kavro-moved-<time>"). Every folder the moves
// changed is flushed before the journal is deleted. Any other failure, a refused path, a
// `from_staged` that is not directly inside this folder's pending folder ("refusing a pending
// file outside the install folder: {:?}"; the folder itself is compared, so another spelling of
// this install folder's path passes) or unreadable JSON ("reading {path}: {message}") stops
// the replay and leaves the journal for the next run. Folders left empty are not removed.
[[nodiscard]] std::expected<void, IoError> replay_journal(const std::filesystem::path& install_dir);

// replay_journal for the journal this run has just written with `entries`: carried out from the
// entries it holds in memory instead of read back, with the same checks and the same end.
// `then` runs once the moves are on stable storage and before the journal is deleted, and a
// change it makes in the engine's folder shares that deletion's flush; its failure stops the
// replay there.
[[nodiscard]] std::expected<void, IoError> replay_written_journal(
    const std::filesystem::path& install_dir, const std::vector<JournalEntry>& entries,
    const std::function<std::expected<void, IoError>()>& then);

// replay_journal as a run starts it. A journal that the replay refuses (unreadable JSON, a refused
// path or pending file) would stop every later run as well, so it is moved aside under a name
// beside it that carries the time ("journal.json.kavro-moved-<UTC time>", flushed) and the answer
// is the refusal followed by "; the journal was moved aside to {name}": reported once, and the
// next run plans against the saved state as if no commit had begun. Any other failure leaves the
// journal for the next run, as replay_journal does.
[[nodiscard]] std::expected<void, IoError> replay_or_set_aside(
    const std::filesystem::path& install_dir);

// The install folder joined with a manifest path, or, for a path that could reach outside it,
// an error of the general kind: "refusing a path outside the install folder: {:?}". Refused:
// empty, any colon, and, read as a Windows path ("/" and "\" both separate), a root, a drive or
// network prefix, a leading "." or any "..". Repeated separators and inner "." pass.
[[nodiscard]] std::expected<std::filesystem::path, IoError> join_install_path(
    const std::filesystem::path& install_dir, std::string_view path);

}  // namespace kavro::install
