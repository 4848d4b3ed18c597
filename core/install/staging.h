// The staging folder, .kavro-staging: the verified plain bytes of each chunk of the build being
// installed, one file per chunk hash. A staged file either does not exist or holds the complete
// bytes: it is written as <hash>.part and renamed.
//
// Threads: the download workers of one install call write_staged at the same time, each for its
// own hash; everything else runs on the install's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/io_error.h"

namespace kavro::install {

// A chunk hash names a file here, so only the manifest's own form is taken: 64 lower-case hex
// digits. Any other text fails with an error of the kind invalid input.
std::expected<void, IoError> write_staged(const std::filesystem::path& install_dir,
                                          std::string_view hash, std::string_view bytes);

// The whole staged bytes, not checked again. A chunk that was never staged fails with an error
// of the kind not found.
std::expected<std::string, IoError> read_staged(const std::filesystem::path& install_dir,
                                                std::string_view hash);

// Whether .kavro-staging/<hash> is a regular file; a leftover .part never counts, and any
// failure to look reads as false.
bool is_staged(const std::filesystem::path& install_dir, std::string_view hash);

// Removes the staging folder with everything in it; nothing to do when it is not a folder.
std::expected<void, IoError> remove_staging(const std::filesystem::path& install_dir);

}  // namespace kavro::install
