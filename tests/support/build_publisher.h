// The studio's side of a build, for tests, benchmarks and the demo: turns a folder into signed
// release, manifest and chunk files in a store folder that any static web server can serve.
//
// Store layout (URL paths are the same below the server's base URL):
//   chunks/<blake3>           a chunk's body: zstd when that is smaller, else the plain bytes
//   manifests/<sha256>        the zstd-compressed manifest, named by the SHA-256 of its JSON
//   releases/<project>/<branch>.json   the latest release of that branch
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/session-format/build_records.h"

namespace kavro::test_support {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Public = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kDefaultChunkSize = 1 << 20;

struct PublishOptions {
  std::filesystem::path source_dir;
  std::filesystem::path store_dir;
  std::string project_id = "proj";
  std::string branch = "main";
  std::string build_id = "build-1";
  std::uint64_t seq = 1;
  std::string kid = "studio-key";
  Ed25519Seed seed{};
  std::size_t chunk_size = kDefaultChunkSize;
  std::string signed_utc = "2026-01-01T00:00:00.000Z";
  // Off for hostile builds in tests: a studio whose tools sign whatever they are given.
  bool check_rules = true;
};

struct PublishedBuild {
  session_format::BuildRelease release;
  session_format::BuildManifest manifest;
  std::string manifest_json;       // the bytes the release's manifest_hash names
  std::uint64_t chunk_files = 0;   // distinct chunks stored
  std::uint64_t stored_bytes = 0;  // their bodies, as served
};

// One zstd frame of the bytes, as a studio's tools would make it.
std::string zstd_compress(std::string_view plain, int level = 3);

Ed25519Public public_key_from_seed(const Ed25519Seed& seed);

// The Ed25519 signature over the release's signed payload, as 128 hex digits.
std::string sign_release(const session_format::BuildRelease& release, const Ed25519Seed& seed);

// Chunks every file of the folder (sorted by path; the last chunk of a file shorter, one shared
// chunk for empty files, identical chunks stored once) and writes the store. Errors are texts.
[[nodiscard]] std::expected<PublishedBuild, std::string> publish_build(
    const PublishOptions& options);

// Writes a manifest made elsewhere (for cases the chunker never makes) and its signed release
// into the store; `options.source_dir` is not used. Chunk files are the caller's business.
[[nodiscard]] std::expected<PublishedBuild, std::string> publish_manifest(
    const PublishOptions& options, session_format::BuildManifest manifest);

// The URL paths of a published store, relative to its base URL.
std::string chunk_url_path(std::string_view hash);
std::string manifest_url_path(std::string_view manifest_hash);
std::string release_url_path(std::string_view project_id, std::string_view branch);

}  // namespace kavro::test_support
