/*
 * Stands in for the build service in install tests: lookups are answered from memory, while
 * serve_store loads the files behind those URLs into the loopback server.
 */
#include "tests/support/store_build_source.h"

#include "core/common/file_io.h"
#include "tests/support/build_publisher.h"

namespace kavro::test_support {

std::expected<session_format::BuildRelease, std::string> StoreBuildSource::latest_release(
    std::string_view project_id, std::string_view branch) {
  // Counted before the check, so refused lookups show up too.
  ++release_calls;
  if (project_id != release_.project_id || branch != release_.branch) {
    return std::unexpected("no release of that project and branch");
  }
  return release_;
}

// The project id is ignored and the hash is not looked up, so an unknown hash still gets a URL.
std::expected<std::string, std::string> StoreBuildSource::manifest_url(
    std::string_view, std::string_view manifest_hash) {
  ++manifest_calls;
  return base_url_ + manifest_url_path(manifest_hash);
}

std::expected<install::ChunkUrls, std::string> StoreBuildSource::chunk_urls(
    std::string_view, std::span<const std::string> hashes) {
  ++chunk_url_calls;
  install::ChunkUrls urls;
  urls.reserve(hashes.size());
  // Keeps the order of `hashes`, duplicates included: three hashes add 3 to chunk_urls_given but 1
  // to chunk_url_calls.
  for (const std::string& h : hashes) urls.emplace_back(h, base_url_ + chunk_url_path(h));
  chunk_urls_given += hashes.size();
  return urls;
}

void serve_store(LoopbackServer& server, const std::filesystem::path& store_dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store_dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = read_file(entry.path());
    if (!bytes) continue;
    // store_dir/a/b is registered as "/a/b", with its bytes as read now; files published later
    // need another call.
    server.reply("/" + entry.path().lexically_relative(store_dir).generic_string(),
                 Reply{.body = std::move(*bytes)});
  }
}

}  // namespace kavro::test_support
