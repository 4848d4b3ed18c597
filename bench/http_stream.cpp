// Streams 1 GiB from a loopback server through get_streaming and through the curl tool
// (curl -o /dev/null), best of a few rounds each, then counts the connections that 1,000 small
// GETs on one client needed. The last lines are the figures as `name: value`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/s3/http_client.h"
#include "tests/support/loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBody = 1ull << 30;
constexpr int kRounds = 5;
constexpr int kSmallRequests = 1000;

double mib_per_s(std::uint64_t bytes, double seconds) {
  return bytes / seconds / (1 << 20);
}

// Seconds for one streamed body, or a negative value on failure. Like curl, the sink writes
// each piece to /dev/null.
double ours(const kavro::s3::HttpClient& client, const std::string& url, int null_fd) {
  kavro::s3::HttpRequest request{.method = "GET", .url = url};
  request.recv_body_timeout = std::chrono::minutes(10);
  request.stall = std::chrono::seconds(30);
  std::uint64_t received = 0;
  auto started = Clock::now();
  auto r = kavro::s3::get_streaming(client, request, [&](std::span<const std::byte> piece) {
    received += piece.size();
    if (write(null_fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      return std::expected<void, kavro::IoError>(
          std::unexpected(kavro::IoError::from_errno(errno)));
    }
    return std::expected<void, kavro::IoError>{};
  });
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!r || r->status != 200 || received != kBody) {
    std::fprintf(stderr, "get_streaming failed: %s\n", r ? "short body" : r.error().text().c_str());
    return -1;
  }
  return seconds;
}

// The transfer time curl itself reports, or a negative value on failure.
double with_curl(const std::string& url) {
  std::string command = "curl -s -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  unsigned long long size = 0;
  double seconds = -1;
  int got = std::fscanf(pipe, "%llu %lf", &size, &seconds);
  if (pclose(pipe) != 0 || got != 2 || size != kBody) {
    std::fprintf(stderr, "curl failed\n");
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  kavro::test_support::LoopbackServer server;
  server.reply("/gib", {.body_size = kBody});
  const auto client = kavro::s3::new_http_client(
      kavro::s3::kLauncherUserAgent, kavro::s3::kLauncherConnectTimeout, kavro::s3::kLauncherStall);
  const std::string url = server.url("/gib");

  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 1;
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double a = ours(client, url, null_fd);
    double b = with_curl(url);
    if (a < 0 || b < 0) return 1;
    std::printf("round %d: ours %.1f MiB/s, curl %.1f MiB/s\n", round + 1, mib_per_s(kBody, a),
                mib_per_s(kBody, b));
    best_ours = std::min(best_ours, a);
    best_curl = std::min(best_curl, b);
  }

  kavro::test_support::LoopbackServer small_server;
  small_server.reply("/small", {.body = "ok"});
  const auto small_client = kavro::s3::new_http_client(
      kavro::s3::kLauncherUserAgent, kavro::s3::kLauncherConnectTimeout, kavro::s3::kLauncherStall);
  for (int i = 0; i < kSmallRequests; ++i) {
    auto r = kavro::s3::send(
        small_client, kavro::s3::HttpRequest{.method = "GET", .url = small_server.url("/small")});
    if (!r || r->status != 200) {
      std::fprintf(stderr, "small GET failed\n");
      return 1;
    }
  }
  const double per_connection =
      static_cast<double>(small_server.requests().size()) / small_server.connections();

  std::printf("ours_mib_per_s: %.1f\n", mib_per_s(kBody, best_ours));
  std::printf("curl_mib_per_s: %.1f\n", mib_per_s(kBody, best_curl));
  std::printf("stream_vs_curl: %.3f\n", best_curl / best_ours);
  std::printf("requests_per_connection: %.1f\n", per_connection);
  return 0;
}
