/*
 * Keeps the engine's own JSON files in an install folder and builds the load and save of the
 * install state on that. A read opens the install folder, then the engine folder inside it, then
 * the file by name in that folder, and a folder that does not open counts as no file. A write goes
 * down the same path but creates what is absent, then either replaces the file at once or hands
 * the written temporary back for the caller to place.
 */
#include "core/install/detail/install_state.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "core/install/detail/engine_file.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/install_layout.h"

namespace kavro::install {

namespace engine_file {

// The JSON reader's message does not say which file it read, so the path is put in front of it
// here.
IoError unreadable(const std::filesystem::path& path, std::string_view reader_message) {
  return IoError::custom(IoKind::kOther,
                         fmt::format("reading {}: {}", path.string(), reader_message));
}

std::expected<std::optional<std::string>, IoError> read_bytes(
    const std::filesystem::path& install_dir, std::string_view name) {
  // Any failure to open a folder, not just a missing one, reads as none, so a caller cannot tell
  // the two apart.
  auto root = open_install_folder(install_dir, false);
  if (!root) return std::optional<std::string>();
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, false);
  if (!engine) return std::optional<std::string>();
  if (entry_type(engine->get(), name) != S_IFREG) return std::optional<std::string>();
  auto bytes = read_regular(engine->get(), name, kMaxEngineFile);
  if (!bytes) {
    // Replaced by something else between the look and the open.
    if (bytes.error().kind == IoKind::kNotFound || bytes.error().kind == IoKind::kInvalidInput) {
      return std::optional<std::string>();
    }
    // Other failures stay errors, so a file that exists but cannot be read is not taken for an
    // absent one.
    return std::unexpected(std::move(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

std::expected<UniqueFd, IoError> open_engine_dir(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir, true);
  if (!root) return std::unexpected(std::move(root.error()));
  return open_engine_folder(root->get(), layout::kEngineDir, true);
}

// A write clears dead writers' temporaries of every stem: saving the state also removes a dead
// journal.<pid>-3.json.tmp.
constexpr ReplaceOptions kEngineFileOptions{.leftovers = Leftovers::kAnyStem};

}  // namespace

std::expected<void, IoError> write(const std::filesystem::path& install_dir, std::string_view name,
                                   std::string_view stem, std::string_view text) {
  auto engine = open_engine_dir(install_dir);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return replace_file(engine->get(), name, stem, ".json.tmp", text, kEngineFileOptions);
}

std::expected<WrittenFile, IoError> write_unplaced(const std::filesystem::path& install_dir,
                                                   std::string_view name, std::string_view stem,
                                                   std::string_view text) {
  auto engine = open_engine_dir(install_dir);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto written =
      write_replacement(engine->get(), name, stem, ".json.tmp", text, kEngineFileOptions);
  if (!written) return std::unexpected(std::move(written.error()));
  // The open folder travels with the file, so the caller can place it in the very folder it was
  // written to.
  return WrittenFile{std::move(*engine), std::move(*written)};
}

// Best effort: nothing is created, and no failure is reported to the caller.
void remove_leftovers(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir, false);
  if (!root) return;
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, false);
  if (!engine) return;
  // Names no writer uses any more: always an older version's leftovers.
  for (std::string_view name : {layout::kStateTempFile, layout::kJournalTempFile}) {
    // The copy gives the call a terminated string, which a string_view does not promise.
    file_ops().unlink_at(engine->get(), std::string(name).c_str(), 0);
  }
  remove_dead_temporaries(engine->get(), "", ".json.tmp");
}

}  // namespace engine_file

std::expected<std::optional<InstallState>, IoError> load_install_state(
    const std::filesystem::path& install_dir) {
  return engine_file::read<InstallState>(install_dir, layout::kStateFile);
}

std::string install_state_text(const InstallState& state) {
  // The schema is set on the JSON value, which keeps its place, so the manifest is not copied.
  json::Value value = json::to_value(state);
  value["schema"] = std::string(layout::kStateSchema);
  return json::write_pretty(value);
}

// Stores the text as given, so the current schema is in it only if the text came from
// install_state_text.
std::expected<engine_file::WrittenFile, IoError> write_install_state_unplaced(
    const std::filesystem::path& install_dir, std::string_view text) {
  return engine_file::write_unplaced(install_dir, layout::kStateFile, "state", text);
}

std::expected<void, IoError> save_install_state(const std::filesystem::path& install_dir,
                                                const InstallState& state) {
  return engine_file::write(install_dir, layout::kStateFile, "state", install_state_text(state));
}

}  // namespace kavro::install
