// The saved state of an install folder: which project, branch, release and manifest it holds.
// Read before an install and rewritten after a committed one, on the install's thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/file_io.h"
#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

struct InstallState {
  std::string schema;  // written as "kavro.install-state/v1"; not checked when read
  std::string project_id;
  std::string branch;
  std::uint64_t seq = 0;                   // of the release installed last
  session_format::BuildManifest manifest;  // of the build installed last

  bool operator==(const InstallState&) const = default;

  static constexpr std::string_view json_name = "InstallState";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &InstallState::schema),
                      json::field("project_id", &InstallState::project_id),
                      json::field("branch", &InstallState::branch),
                      json::field("seq", &InstallState::seq),
                      json::field("manifest", &InstallState::manifest)};
  }
};

// None when .kavro-install/state.json is not an existing regular file; unreadable JSON is an
// error of the general kind, "reading {path}: {reader's message}".
std::expected<std::optional<InstallState>, IoError> load_install_state(
    const std::filesystem::path& install_dir);

// Writes the state as pretty JSON through state.json.tmp and a rename, so state.json is always
// whole. The schema written is always the current one, whatever `state.schema` holds.
std::expected<void, IoError> save_install_state(const std::filesystem::path& install_dir,
                                                const InstallState& state);

// The two ways the engine keeps a JSON file of its own, shared by the state and the journal.
namespace engine_file {

IoError unreadable(const std::filesystem::path& path, std::string_view reader_message);

// None when `path` is not an existing regular file (missing, a folder, unreadable metadata).
template <class T>
std::expected<std::optional<T>, IoError> read(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<T>();
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = json::read_text<T>(*bytes);
  if (!record) return std::unexpected(unreadable(path, record.error().message));
  return std::optional<T>(std::move(*record));
}

// Pretty JSON written to `temp` and renamed onto `path`; the parent folder is created first.
std::expected<void, IoError> write(const std::filesystem::path& path,
                                   const std::filesystem::path& temp, const json::Value& value);

}  // namespace engine_file

}  // namespace kavro::install
