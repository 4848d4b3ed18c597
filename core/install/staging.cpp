#include "core/install/staging.h"

#include "core/common/file_io.h"
#include "core/common/text.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

bool is_chunk_hash(std::string_view hash) {
  return text::is_lower_hex(hash, 64);
}

IoError bad_hash(std::string_view hash) {
  return IoError::custom(IoKind::InvalidInput, "invalid chunk hash " + text::debug_quote(hash));
}

}  // namespace

std::expected<void, IoError> write_staged(const std::filesystem::path& install_dir,
                                          std::string_view hash, std::string_view bytes) {
  if (!is_chunk_hash(hash)) return std::unexpected(bad_hash(hash));
  // Whichever worker comes first creates the folder; an existing one is fine.
  if (auto made = create_folders(layout::staging_dir(install_dir)); !made) return made;
  return write_file_replacing(layout::staged_path(install_dir, hash),
                              layout::staged_part_path(install_dir, hash), bytes);
}

std::expected<std::string, IoError> read_staged(const std::filesystem::path& install_dir,
                                                std::string_view hash) {
  if (!is_chunk_hash(hash)) return std::unexpected(bad_hash(hash));
  return read_file(layout::staged_path(install_dir, hash));
}

bool is_staged(const std::filesystem::path& install_dir, std::string_view hash) {
  if (!is_chunk_hash(hash)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(layout::staged_path(install_dir, hash), ec);
}

std::expected<void, IoError> remove_staging(const std::filesystem::path& install_dir) {
  const auto dir = layout::staging_dir(install_dir);
  std::error_code ec;
  // A link named .kavro-staging is not ours to empty.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return {};
  std::filesystem::remove_all(dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

}  // namespace kavro::install
