#include "core/install/detail/staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/common/text.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/chunk_download.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

bool is_chunk_hash(std::string_view hash) {
  return text::is_lower_hex(hash, 64);
}

IoError bad_hash(std::string_view hash) {
  return IoError::custom(IoKind::kInvalidInput, "invalid chunk hash " + text::debug_quote(hash));
}

}  // namespace

std::expected<UniqueFd, IoError> open_staging(const std::filesystem::path& install_dir,
                                              bool create) {
  auto root = open_install_folder(install_dir, create);
  if (!root) return std::unexpected(std::move(root.error()));
  return open_engine_folder(root->get(), layout::kStagingDir, create);
}

// The download threads all stage into this one folder at once: a chunk is written unnamed.
std::expected<void, IoError> write_staged_in(int staging, std::string_view hash,
                                             std::string_view bytes) {
  if (!is_chunk_hash(hash)) return std::unexpected(bad_hash(hash));
  return replace_file(staging, hash, hash, layout::kPartSuffix, bytes,
                      ReplaceOptions{.flush = false, .unnamed_while_written = true});
}

std::expected<void, IoError> write_staged(const std::filesystem::path& install_dir,
                                          std::string_view hash, std::string_view bytes) {
  if (!is_chunk_hash(hash)) return std::unexpected(bad_hash(hash));
  // Whichever worker comes first creates the folder; an existing one is fine.
  auto staging = open_staging(install_dir, true);
  if (!staging) return std::unexpected(std::move(staging.error()));
  return write_staged_in(staging->get(), hash, bytes);
}

std::expected<std::string, IoError> read_staged(const std::filesystem::path& install_dir,
                                                std::string_view hash) {
  if (!is_chunk_hash(hash)) return std::unexpected(bad_hash(hash));
  auto staging = open_staging(install_dir, false);
  if (!staging) return std::unexpected(std::move(staging.error()));
  return read_regular(staging->get(), hash, kMaxChunkSize);
}

bool is_staged_in(int staging, std::string_view hash, std::uint64_t size) {
  if (!is_chunk_hash(hash)) return false;
  struct stat st {};
  if (::fstatat(staging, std::string(hash).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

bool check_staged_in(int staging, std::string_view hash, std::uint64_t size) {
  if (!is_staged_in(staging, hash, size)) return false;
  auto bytes = read_regular(staging, hash, kMaxChunkSize);
  if (bytes && bytes->size() == size && blake3_hex(*bytes) == hash) return true;
  // Only the chunk's own name goes; a failure to remove it shows again in the next run's check.
  (void)file_ops().unlink_at(staging, std::string(hash).c_str(), 0);
  return false;
}

bool is_staged(const std::filesystem::path& install_dir, std::string_view hash,
               std::uint64_t size) {
  auto staging = open_staging(install_dir, false);
  return staging && is_staged_in(staging->get(), hash, size);
}

std::expected<void, IoError> remove_staging(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir, false);
  if (!root) {
    if (root.error().kind == IoKind::kNotFound) return {};
    return std::unexpected(std::move(root.error()));
  }
  // A link of that name is removed as a link; anything else that is not a folder is not ours.
  const unsigned type = entry_type(root->get(), layout::kStagingDir);
  if (type != S_IFDIR && type != S_IFLNK) return {};
  return remove_tree(root->get(), layout::kStagingDir);
}

}  // namespace kavro::install
