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

#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/install/install_layout.h"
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
[[nodiscard]] std::expected<std::optional<InstallState>, IoError> load_install_state(
    const std::filesystem::path& install_dir);

// Writes the state as pretty JSON through a temporary file and a rename, flushed before and
// after, so state.json is always whole, also after a power cut. The schema written is always the
// current one, whatever `state.schema` holds.
[[nodiscard]] std::expected<void, IoError> save_install_state(
    const std::filesystem::path& install_dir, const InstallState& state);

// The two ways the engine keeps a JSON file of its own in .kavro-install, shared by the state
// and the journal. Neither follows a link.
namespace engine_file {

// The largest engine file read: a manifest at its cap, written pretty.
inline constexpr std::size_t kMaxEngineFile = std::size_t{1} << 29;

IoError unreadable(const std::filesystem::path& path, std::string_view reader_message);

// The bytes of .kavro-install/<name>; none when that is not an existing regular file (missing,
// a folder, a link, unreadable metadata).
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_bytes(
    const std::filesystem::path& install_dir, std::string_view name);

template <class T>
[[nodiscard]] std::expected<std::optional<T>, IoError> read(
    const std::filesystem::path& install_dir, std::string_view name) {
  auto bytes = read_bytes(install_dir, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>();
  auto record = json::read_text<T>(**bytes);
  if (!record) {
    return std::unexpected(
        unreadable(install_dir / layout::kEngineDir / name, record.error().message));
  }
  return std::optional<T>(std::move(*record));
}

// Pretty JSON written to .kavro-install/<stem>.<token>.json.tmp, flushed, renamed onto
// .kavro-install/<name>, and the folder flushed; the folder is created first.
[[nodiscard]] std::expected<void, IoError> write(const std::filesystem::path& install_dir,
                                                 std::string_view name, std::string_view stem,
                                                 const json::Value& value);

// Removes temporary files that writers left in .kavro-install.
void remove_leftovers(const std::filesystem::path& install_dir);

}  // namespace engine_file

}  // namespace kavro::install
