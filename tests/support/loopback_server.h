// HTTP servers on 127.0.0.1 for tests and benchmarks. Each listens on a free port from its
// construction and stops in its destructor; its handlers run on the server's own threads.
//
//   kavro::test_support::LoopbackServer server;
//   server.reply("/big", {.body_size = 5 << 20, .pause_after = 1 << 20, .pause_for = 2s});
//   server.handle("/echo", [](const RecordedRequest& r) { return Reply{.body = r.body}; });
//   ... http client against server.url("/big") ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/unique_fd.h"
#include "core/s3/http_client.h"

namespace kavro::test_support {

// A scripted answer.
struct Reply {
  int status = 200;
  s3::HeaderList headers{};
  std::string body{};
  // When set, the body is this many bytes of pattern_bytes() instead of `body`.
  std::optional<std::uint64_t> body_size{};
  // Waits this long before the answer head goes out.
  std::chrono::milliseconds head_delay{0};
  // After this many body bytes the answer stops for `pause_for`, then goes on.
  std::optional<std::uint64_t> pause_after{};
  std::chrono::milliseconds pause_for{0};
  // After this many body bytes the connection is closed, short of the announced length.
  std::optional<std::uint64_t> close_after{};
};

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  s3::HeaderList headers;  // names as sent
  std::string body;
  int remote_port = 0;

  // The first value of a header, its name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The byte at `offset` of every generated body: a fixed pseudo-random sequence whose period
// (65,521 bytes) lines up with no power-of-two buffer, so a lost or repeated piece shows.
std::uint8_t pattern_byte(std::uint64_t offset);
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

class LoopbackServer {
 public:
  struct Options {
    // TLS with a self-signed certificate for 127.0.0.1, made when the server starts.
    bool tls = false;
    // Idle keep-alive connections are closed after this; it also bounds how long stopping
    // waits for a client that keeps its connection open.
    std::chrono::seconds keep_alive{1};
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https for TLS).
  std::string url(std::string_view path = "/") const;
  // The self-signed certificate of a TLS server, PEM; empty otherwise.
  std::string certificate_pem() const;

  // Answers every method on `path` (exact, query ignored). Unknown paths answer 404.
  void reply(std::string path, Reply reply);
  void handle(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Connections that carried at least one request (told apart by the client's port).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 and never accepts: the kernel completes the TCP handshake and buffers
// what arrives, and nothing ever reads or answers. A peer that takes no request body beyond the
// socket buffers, sends no answer and completes no TLS handshake.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path = "/") const;

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

// Answers every connection on 127.0.0.1 with the same bytes, written verbatim once the request
// head and the body its Content-Length declares have arrived, then closes it: for answers an
// HTTP server library would not write (header order, bytes that are not UTF-8, malformed heads),
// and for requests seen exactly as they came (a library sorts header names).
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // The bytes of the last request read, as they came; set before its answer is written, empty
  // before the first.
  std::string last_request() const;

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t closed_port();

}  // namespace kavro::test_support
