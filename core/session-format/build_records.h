// The two records a studio publishes for a build: the signed BuildRelease and the
// BuildManifest with its content-addressed chunks and its files. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/json_record.h"

namespace kavro::session_format {

struct BuildRelease {
  std::string schema;
  std::string project_id;
  std::string branch;
  std::string build_id;
  std::uint64_t seq = 0;
  std::string manifest_hash;  // SHA-256 of the manifest's JSON bytes after decompression
  std::string kid;            // id of the signing key
  std::string signature;      // Ed25519 over canonical_release_payload, 128 hex digits
  std::string signed_utc;
  std::optional<std::string> zip_hash;

  static constexpr std::string_view json_name = "BuildRelease";
  // The positional form may leave out the trailing zip_hash.
  static constexpr std::size_t json_min_elements = 9;
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &BuildRelease::schema),
                      json::field("project_id", &BuildRelease::project_id),
                      json::field("branch", &BuildRelease::branch),
                      json::field("build_id", &BuildRelease::build_id),
                      json::field("seq", &BuildRelease::seq),
                      json::field("manifest_hash", &BuildRelease::manifest_hash),
                      json::field("kid", &BuildRelease::kid),
                      json::field("signature", &BuildRelease::signature),
                      json::field("signed_utc", &BuildRelease::signed_utc),
                      json::field("zip_hash", &BuildRelease::zip_hash)};
  }
};

struct BuildChunk {
  std::string hash;         // BLAKE3 of the plain bytes: identity, staging name and download key
  std::uint32_t size = 0;   // plain size
  bool compressed = false;  // the downloaded body is a zstd frame

  bool operator==(const BuildChunk&) const = default;

  static constexpr std::string_view json_name = "BuildChunk";
  static constexpr auto json_fields() {
    return std::tuple{json::field("hash", &BuildChunk::hash),
                      json::field("size", &BuildChunk::size),
                      json::field("compressed", &BuildChunk::compressed)};
  }
};

struct BuildFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
  std::vector<std::uint32_t> chunks;  // indexes into BuildManifest::chunks, in file order

  bool operator==(const BuildFile&) const = default;

  static constexpr std::string_view json_name = "BuildFile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &BuildFile::path), json::field("size", &BuildFile::size),
                      json::field("chunks", &BuildFile::chunks)};
  }
};

struct BuildManifest {
  std::string schema;
  std::string project_id;
  std::string build_id;
  std::optional<std::string> version;
  std::optional<std::uint32_t> build_number;
  std::optional<std::string> platform;
  std::vector<BuildChunk> chunks;  // a chunk's place here is its index
  std::vector<BuildFile> files;

  bool operator==(const BuildManifest&) const = default;

  static constexpr std::string_view json_name = "BuildManifest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &BuildManifest::schema),
                      json::field("project_id", &BuildManifest::project_id),
                      json::field("build_id", &BuildManifest::build_id),
                      json::field("version", &BuildManifest::version),
                      json::field("build_number", &BuildManifest::build_number),
                      json::field("platform", &BuildManifest::platform),
                      json::field("chunks", &BuildManifest::chunks),
                      json::field("files", &BuildManifest::files)};
  }
};

}  // namespace kavro::session_format
