// Shape rules of the build records and the exact bytes a release's signature covers. Pure
// functions. Each rule set stops at the first rule broken and returns that one text, bare: the
// callers put their own prefix in front.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/session-format/build_records.h"

namespace kavro::session_format {

inline constexpr std::size_t kMaxIdChars = 128;
inline constexpr std::size_t kMaxKidChars = 64;
inline constexpr std::size_t kMaxPathBytes = 4000;
inline constexpr std::size_t kMaxPathComponentBytes = 255;
// The install engine's own folders inside an install folder; no game path may start with one.
inline constexpr std::string_view kEngineFolder = ".kavro-install";
inline constexpr std::string_view kStagingFolder = ".kavro-staging";

// Not empty, at most 128 characters, no white space and no control character.
[[nodiscard]] std::expected<void, std::string> validate_id(std::string_view field,
                                                           std::string_view value);

[[nodiscard]] std::expected<void, std::string> validate_release(const BuildRelease& release);

// Guarantees: every chunk hash is 64 lower-case hex digits; at most one chunk has size 0; every
// file has at least one chunk index, each below the number of chunks, and its chunks' sizes add
// up to its size (the empty chunk only alone); every path is a safe relative path of at most
// 4,000 bytes with components of at most 255, outside the installer's own folders (any letter
// case), and no file's path is a folder of another's.
[[nodiscard]] std::expected<void, std::string> validate_manifest(const BuildManifest& manifest);

// The path rule: relative, "/"-separated, and safe on Windows.
bool is_safe_relative_path(std::string_view path);

// Compact JSON of the signed members in their fixed order; `signature` is never part of it.
std::string canonical_release_payload(const BuildRelease& release);

}  // namespace kavro::session_format
