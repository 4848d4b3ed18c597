// A BuildSource over a published store (build_publisher.h) served at a base URL: the release it
// was given, and URLs of the store's layout. Counts its calls so tests can check what the
// install asked.
#pragma once

#include <cstddef>
#include <string>

#include <filesystem>

#include "core/install/build_source.h"
#include "tests/support/loopback_server.h"

namespace kavro::test_support {

class StoreBuildSource : public install::BuildSource {
 public:
  StoreBuildSource(std::string base_url, session_format::BuildRelease release)
      : base_url_(std::move(base_url)), release_(std::move(release)) {}

  void set_release(session_format::BuildRelease release) { release_ = std::move(release); }

  [[nodiscard]] std::expected<session_format::BuildRelease, std::string> latest_release(
      std::string_view project_id, std::string_view branch) override;
  [[nodiscard]] std::expected<std::string, std::string> manifest_url(
      std::string_view project_id, std::string_view manifest_hash) override;
  [[nodiscard]] std::expected<install::ChunkUrls, std::string> chunk_urls(
      std::string_view project_id, std::span<const std::string> hashes) override;

  std::size_t release_calls = 0;
  std::size_t manifest_calls = 0;
  std::size_t chunk_url_calls = 0;
  std::size_t chunk_urls_given = 0;

 private:
  std::string base_url_;
  session_format::BuildRelease release_;
};

// Answers GET <path> on the server with the file store_dir/<path>, for every file of the store.
void serve_store(LoopbackServer& server, const std::filesystem::path& store_dir);

}  // namespace kavro::test_support
