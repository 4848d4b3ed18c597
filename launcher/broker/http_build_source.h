// The launcher's build source: each question the install engine asks is one POST
// "/v1/builds/read" to the broker with the redemption's upload ticket as Bearer credential.
// The broker answers the live release of the ticket's campaign and pre-signed URLs for the
// manifest and the chunks, which the engine then fetches itself.
//
// Made for one install and used only on the thread that runs it (never by download workers),
// so it has no lock. Holds only its URL, ticket and client; nothing is retried here.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/install/build_source.h"
#include "core/install/install_request.h"
#include "core/s3/http_client.h"

namespace kavro::broker {

// Download workers the launcher asks the engine for.
inline constexpr std::size_t kInstallParallelism = 8;

class HttpBuildSource final : public install::BuildSource {
 public:
  // `base_url` as configured; `ticket` is the redemption's upload_token.
  HttpBuildSource(std::string base_url, std::string ticket, s3::HttpClient client);

  // The answer's "release" in either JSON form, unchecked (the engine verifies it).
  // "no release is live yet for {project_id}/{branch}" when it is absent or null;
  // "the broker's release wasn't the expected shape: {reader's error}" when it does not read.
  [[nodiscard]] std::expected<install::BuildRelease, std::string> latest_release(
      std::string_view project_id, std::string_view branch) override;

  // The answer's "manifest" → "url", as it stands; "the broker's answer had no manifest URL".
  [[nodiscard]] std::expected<std::string, std::string> manifest_url(
      std::string_view project_id, std::string_view manifest_hash) override;

  // The pairs of the answer's "chunks" object in the broker's key order, skipping entries
  // without a string "url"; "the broker's answer had no chunks object". No hashes, no request.
  [[nodiscard]] std::expected<install::ChunkUrls, std::string> chunk_urls(
      std::string_view project_id, std::span<const std::string> hashes) override;

 private:
  std::string base_url_;
  std::string ticket_;
  s3::HttpClient client_;
};

// The request the install command hands to the engine: copies of the folder and both texts,
// the client taken over, the application's key map borrowed (it outlives every install), and
// kInstallParallelism workers.
install::InstallRequest build_install_request(const std::filesystem::path& install_dir,
                                              std::string_view project_id, std::string_view branch,
                                              const install::TrustedKeys& trusted_keys,
                                              s3::HttpClient client);

}  // namespace kavro::broker
