#include "core/install/install_state.h"

#include <fmt/format.h>

#include "core/install/install_layout.h"

namespace kavro::install {

namespace engine_file {

IoError unreadable(const std::filesystem::path& path, std::string_view reader_message) {
  return IoError::custom(IoKind::Other,
                         fmt::format("reading {}: {}", path.string(), reader_message));
}

std::expected<void, IoError> write(const std::filesystem::path& path,
                                   const std::filesystem::path& temp, const json::Value& value) {
  if (auto made = create_folders(path.parent_path()); !made) return made;
  return write_file_replacing(path, temp, json::write_pretty(value));
}

}  // namespace engine_file

std::expected<std::optional<InstallState>, IoError> load_install_state(
    const std::filesystem::path& install_dir) {
  return engine_file::read<InstallState>(layout::state_path(install_dir));
}

std::expected<void, IoError> save_install_state(const std::filesystem::path& install_dir,
                                                const InstallState& state) {
  // The schema is set on the JSON value, which keeps its place, so the manifest is not copied.
  json::Value value = json::to_value(state);
  value["schema"] = std::string(layout::kStateSchema);
  return engine_file::write(layout::state_path(install_dir), layout::state_temp_path(install_dir),
                            value);
}

}  // namespace kavro::install
