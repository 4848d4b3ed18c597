// The staging folder, .kavro-staging: the verified plain bytes of each chunk of the build being
// installed, one file per chunk hash. A staged file either does not exist or holds the complete
// bytes: it is written unnamed where the file system allows it, given a temporary name unique to
// its writer (<hash>.<token>.part) once whole, and renamed. Staged chunks are not flushed: after a
// power cut a chunk may be cut short, or keep its size with other bytes in it, so one left by an
// earlier run counts as staged only at its declared size and, before it is used, only with its
// BLAKE3 hash checked (check_staged_in).
//
// Threads: the download workers of one install call write_staged at the same time, each for its
// own hash; everything else runs on the install's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "core/install/detail/folder_ops.h"

namespace kavro::install {

// A chunk hash names a file here, so only the manifest's own form is taken: 64 lower-case hex
// digits. Any other text fails with an error of the kind invalid input.
[[nodiscard]] std::expected<void, IoError> write_staged(const std::filesystem::path& install_dir,
                                                        std::string_view hash,
                                                        std::string_view bytes);

// The whole staged bytes (at most the chunk cap), not checked again. A chunk that was never
// staged fails with an error of the kind not found.
[[nodiscard]] std::expected<std::string, IoError> read_staged(
    const std::filesystem::path& install_dir, std::string_view hash);

// Whether .kavro-staging/<hash> is a regular file (not a link) of `size` bytes; a leftover .part
// never counts, and any failure to look reads as false.
[[nodiscard]] bool is_staged(const std::filesystem::path& install_dir, std::string_view hash,
                             std::uint64_t size);

// Removes the staging folder with everything in it (a link of that name is removed as a link).
[[nodiscard]] std::expected<void, IoError> remove_staging(const std::filesystem::path& install_dir);

// The staging folder, opened without following a link; created when `create` is set.
[[nodiscard]] std::expected<UniqueFd, IoError> open_staging(
    const std::filesystem::path& install_dir, bool create);

// A chunk found in staging that this run did not stage itself: staged chunks are not flushed,
// so after a power cut one may keep its size but not its bytes. True when it holds exactly the
// bytes of `hash` (BLAKE3 checked); a chunk that does not is removed, to be fetched again.
[[nodiscard]] bool check_staged_in(int staging, std::string_view hash, std::uint64_t size);

// The same checks on an open staging folder.
[[nodiscard]] bool is_staged_in(int staging, std::string_view hash, std::uint64_t size);
[[nodiscard]] std::expected<void, IoError> write_staged_in(int staging, std::string_view hash,
                                                           std::string_view bytes);

}  // namespace kavro::install
