// Where the install engine keeps its own files inside an install folder. Every name the engine
// puts on disk is here, so the layout can be read in one place:
//
//   .kavro-install/state.json          the folder's InstallState
//   .kavro-install/install.lock        locked (flock) by the one run that works on the folder
//   .kavro-install/state.*.json.tmp    the next state.json while it is written (one name per
//                                      writer)
//   .kavro-install/journal.json        the journal of a commit in progress; absent otherwise
//   .kavro-install/journal.*.json.tmp  the journal while it is written
//   .kavro-install/pending/<index>     a new or changed file, assembled whole; <index> is its
//                                      place in the new manifest's file list, in decimal
//   .kavro-install/pending/manifest.json  the manifest of the build the pending files belong to
//   .kavro-staging/<hash>              the verified plain bytes of one chunk
//   .kavro-staging/<hash>.*.part       a staged chunk written, before its rename
//
// Everything else in the folder is the game's. Pure path arithmetic; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/session-format/build_rules.h"

namespace kavro::install::layout {

inline constexpr std::string_view kEngineDir = session_format::kEngineFolder;
inline constexpr std::string_view kStagingDir = session_format::kStagingFolder;
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kLockFile = "install.lock";
inline constexpr std::string_view kStateTempFile = "state.json.tmp";
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kJournalTempFile = "journal.json.tmp";
inline constexpr std::string_view kPendingDir = "pending";
inline constexpr std::string_view kPendingManifest = "manifest.json";
inline constexpr std::string_view kPartSuffix = ".part";

inline constexpr std::string_view kStateSchema = "kavro.install-state/v1";
inline constexpr std::string_view kJournalSchema = "kavro.install-journal/v1";

inline std::filesystem::path engine_dir(const std::filesystem::path& install_dir) {
  return install_dir / kEngineDir;
}
inline std::filesystem::path state_path(const std::filesystem::path& install_dir) {
  return engine_dir(install_dir) / kStateFile;
}
inline std::filesystem::path state_temp_path(const std::filesystem::path& install_dir) {
  return engine_dir(install_dir) / kStateTempFile;
}
inline std::filesystem::path journal_path(const std::filesystem::path& install_dir) {
  return engine_dir(install_dir) / kJournalFile;
}
inline std::filesystem::path journal_temp_path(const std::filesystem::path& install_dir) {
  return engine_dir(install_dir) / kJournalTempFile;
}
inline std::filesystem::path pending_dir(const std::filesystem::path& install_dir) {
  return engine_dir(install_dir) / kPendingDir;
}
inline std::filesystem::path pending_path(const std::filesystem::path& install_dir,
                                          std::size_t file_index) {
  return pending_dir(install_dir) / std::to_string(file_index);
}
inline std::filesystem::path staging_dir(const std::filesystem::path& install_dir) {
  return install_dir / kStagingDir;
}
// The hash is used as a file name only after staging.h has checked its shape.
inline std::filesystem::path staged_path(const std::filesystem::path& install_dir,
                                         std::string_view hash) {
  return staging_dir(install_dir) / hash;
}
inline std::filesystem::path staged_part_path(const std::filesystem::path& install_dir,
                                              std::string_view hash) {
  return staging_dir(install_dir) / (std::string(hash) + std::string(kPartSuffix));
}

}  // namespace kavro::install::layout
