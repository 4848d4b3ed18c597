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
#include "core/install/detail/engine_file.h"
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

// save_install_state in parts, for a commit that makes the text ready before it writes: the
// state as it is written, and that text written and flushed under the temporary name, the
// rename and the flush after it left to the caller.
[[nodiscard]] std::string install_state_text(const InstallState& state);
[[nodiscard]] std::expected<engine_file::WrittenFile, IoError> write_install_state_unplaced(
    const std::filesystem::path& install_dir, std::string_view text);

}  // namespace kavro::install
