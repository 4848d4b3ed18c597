// What an install is given and what a finished install answers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/s3/http_client.h"

namespace kavro::install {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
// Key id to the release-signing key it names.
using TrustedKeys = std::map<std::string, Ed25519PublicKey, std::less<>>;

struct InstallRequest {
  std::filesystem::path install_dir;
  std::string project_id;
  std::string branch;
  s3::HttpClient http;              // shared by the install's thread and all download workers
  const TrustedKeys& trusted_keys;  // owned by the application state, which outlives the install
  std::size_t parallelism = 8;      // wanted number of download workers
};

struct InstallReport {
  std::string build_id;
  std::uint64_t seq = 0;
  std::uint64_t chunks_total = 0;    // entries of the new manifest's chunk list
  std::uint64_t chunks_fetched = 0;  // downloaded, verified and staged in this run
  std::uint64_t chunks_reused = 0;   // reuse candidates found in the installed files
  std::uint64_t chunks_staged = 0;   // already staged when the run planned
  std::uint64_t bytes_fetched = 0;   // answer-body bytes as received
  std::uint64_t files_written = 0;
  std::uint64_t files_removed = 0;
  bool up_to_date = false;

  bool operator==(const InstallReport&) const = default;
};

}  // namespace kavro::install
