// Scripted answers for install-engine tests: a BuildSource that records every call and answers
// what the test set, and a loopback path that answers a list of replies in turn.
//
//   kavro::test_support::ScriptedSource source(server.url());
//   reply_in_turn(server, "/chunks/" + hash, {{.status = 503}, {.body = bytes}});
#pragma once

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/install/build_source.h"
#include "tests/support/loopback_server.h"

namespace kavro::test_support {

// Answers `replies` one per request, in order; the last one answers every request after.
inline void reply_in_turn(LoopbackServer& server, std::string path, std::vector<Reply> replies) {
  struct Turns {
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<Reply> replies;
  };
  auto turns = std::make_shared<Turns>();
  turns->replies = std::move(replies);
  server.handle(std::move(path), [turns](const RecordedRequest&) {
    std::lock_guard lock(turns->mutex);
    const std::size_t i = std::min(turns->next++, turns->replies.size() - 1);
    return turns->replies[i];
  });
}

inline std::size_t requests_to(const LoopbackServer& server, std::string_view path) {
  const auto all = server.requests();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

// Used on one thread only, as the engine promises.
class ScriptedSource : public install::BuildSource {
 public:
  // Manifest and chunk URLs are "<base>/manifests/<hash>" and "<base>/chunks/<hash>".
  explicit ScriptedSource(std::string base_url) : base_url_(std::move(base_url)) {}

  std::optional<session_format::BuildRelease> release;
  // When set, answers chunk_urls in place of the default URLs.
  std::function<std::expected<install::ChunkUrls, std::string>(std::span<const std::string>)>
      chunk_answer;
  // When set, manifest_url fails with it.
  std::optional<std::string> manifest_failure;

  std::size_t release_calls = 0;
  std::vector<std::string> manifest_calls;            // the hashes asked
  std::vector<std::vector<std::string>> chunk_calls;  // the hash lists asked

  std::string chunk_url(std::string_view hash) const {
    return base_url_ + "chunks/" + std::string(hash);
  }

  [[nodiscard]] std::expected<session_format::BuildRelease, std::string> latest_release(
      std::string_view, std::string_view) override {
    ++release_calls;
    if (!release) return std::unexpected(std::string("no release"));
    return *release;
  }

  [[nodiscard]] std::expected<std::string, std::string> manifest_url(
      std::string_view, std::string_view manifest_hash) override {
    manifest_calls.emplace_back(manifest_hash);
    if (manifest_failure) return std::unexpected(*manifest_failure);
    return base_url_ + "manifests/" + std::string(manifest_hash);
  }

  [[nodiscard]] std::expected<install::ChunkUrls, std::string> chunk_urls(
      std::string_view, std::span<const std::string> hashes) override {
    chunk_calls.emplace_back(hashes.begin(), hashes.end());
    if (chunk_answer) return chunk_answer(hashes);
    install::ChunkUrls urls;
    for (const auto& h : hashes) urls.emplace_back(h, chunk_url(h));
    return urls;
  }

 private:
  std::string base_url_;  // ends in "/"
};

}  // namespace kavro::test_support
