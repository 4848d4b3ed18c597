// Threads: the install's thread only, like the state and the journal that use these.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/file_ops.h"
#include "core/common/io_error.h"
#include "core/common/json_record.h"
#include "core/common/unique_fd.h"
#include "core/install/install_layout.h"

namespace kavro::install {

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

// `text` written to .kavro-install/<stem>.<token>.json.tmp, flushed, renamed onto
// .kavro-install/<name>, and the folder flushed; the folder is created first.
[[nodiscard]] std::expected<void, IoError> write(const std::filesystem::path& install_dir,
                                                 std::string_view name, std::string_view stem,
                                                 std::string_view text);

// write in its two steps (write_replacement, file_ops.h): the text written under the temporary
// name and flushed, the folder held open for put_in_place, whose flush is the caller's.
struct WrittenFile {
  UniqueFd engine;
  WrittenReplacement file;
};
[[nodiscard]] std::expected<WrittenFile, IoError> write_unplaced(
    const std::filesystem::path& install_dir, std::string_view name, std::string_view stem,
    std::string_view text);

// Removes temporary files that writers which died left in .kavro-install; a live writer's, of
// another process too, stays.
void remove_leftovers(const std::filesystem::path& install_dir);

}  // namespace engine_file

}  // namespace kavro::install
