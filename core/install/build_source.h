// How the install engine learns a build's release and the URLs of its manifest and chunks.
// Called only on the thread that runs install, one call at a time.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session-format/build_records.h"

namespace kavro::install {

using session_format::BuildRelease;

// (chunk hash, URL) pairs; the engine pairs them to hashes by exact text and ignores extras.
using ChunkUrls = std::vector<std::pair<std::string, std::string>>;

class BuildSource {
 public:
  virtual ~BuildSource() = default;

  // Failure texts end the install as "source: {}" with the text unchanged.
  [[nodiscard]] virtual std::expected<BuildRelease, std::string> latest_release(
      std::string_view project_id, std::string_view branch) = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> manifest_url(
      std::string_view project_id, std::string_view manifest_hash) = 0;
  // 1 to 200 hashes at a time.
  [[nodiscard]] virtual std::expected<ChunkUrls, std::string> chunk_urls(
      std::string_view project_id, std::span<const std::string> hashes) = 0;
};

}  // namespace kavro::install
