// The blocking HTTP/1.1 client that every network exchange of the launcher's own code goes
// through. Copies of an HttpClient share one agent (connection pool and settings) and may be
// used from many threads at once; every call blocks its caller until the exchange is over.
// Error texts never carry a URL: facility descriptions are cut before their first "http".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/io_error.h"

namespace kavro::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A plain record the caller fills in; the client only reads it.
struct HttpRequest {
  std::string method{};  // "GET", "POST", ...: must be an HTTP token
  std::string url{};     // absolute http or https URL, used exactly as given
  HeaderList headers{};  // sent in list order, duplicates as they stand
  // The request body (bytes). Absent with "POST" or "PUT": an empty body of length 0 is sent.
  std::optional<std::string> body{};
  // From the last byte of the request sent until the answer head has arrived.
  std::chrono::milliseconds recv_response_timeout{std::chrono::seconds(60)};
  // For reading the whole answer body.
  std::chrono::milliseconds recv_body_timeout{std::chrono::seconds(60)};
  // Longest single wait for answer-body bytes; honoured by get_streaming only.
  std::optional<std::chrono::milliseconds> stall{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Lower-case names; values decoded as UTF-8 with invalid sequences as U+FFFD; in answer
  // order, except that all values of one name stand together at that name's first place.
  HeaderList headers{};
  // The whole body read as text (at most 1 MiB); empty for a 2xx answer of get_streaming.
  std::string body{};
};

struct [[nodiscard]] HttpError {
  struct Message {
    std::string text;
  };
  // The I/O error that the sink of get_streaming returned.
  struct Sink {
    kavro::IoError error;
  };
  std::variant<Message, Sink> value;

  static HttpError message(std::string text);
  static HttpError sink(kavro::IoError error);

  bool is_sink() const { return std::holds_alternative<Sink>(value); }
  // The message as it stands, or "writing: {}" with the sink's I/O error text.
  std::string text() const;
};

// Takes one non-empty piece of a 2xx answer body; runs on the thread that called get_streaming.
using BodySink = std::function<std::expected<void, kavro::IoError>(std::span<const std::byte>)>;

// The settings every client of the launcher is made with.
// The version comes from project() in the top CMakeLists.txt, through the build.
inline constexpr std::string_view kLauncherUserAgent = "KavroLauncher/" KAVRO_VERSION;
inline constexpr std::chrono::milliseconds kLauncherConnectTimeout{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kLauncherStall{std::chrono::seconds(30)};

// Answer bodies read as text stop here ("response too large").
inline constexpr std::size_t kMaxTextBody = 1'048'576;
// get_streaming hands a 2xx body on in pieces of at most this many bytes.
inline constexpr std::size_t kStreamPiece = 262'144;

class HttpClient {
 public:
  struct Agent;  // the shared pool and settings; defined in http_client.cpp

  explicit HttpClient(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  const std::shared_ptr<Agent>& agent() const { return agent_; }

 private:
  std::shared_ptr<Agent> agent_;
};

// A client sending `user_agent`, opening connections (and sending request heads) within
// `connect_timeout`, and failing a request-body write that waits longer than `stall`.
// Never fails.
HttpClient new_http_client(std::string_view user_agent, std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds stall);

// The request with (name, value) appended to its headers; no check, no merging.
HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value);

// One exchange with the whole answer body read as text. Any status is an answer.
[[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpClient& client,
                                                          const HttpRequest& request);

// One exchange without a request body. A 2xx body goes to `sink` piece by piece and the answer
// comes back with an empty body; any other status is read whole as text, as by send.
[[nodiscard]] std::expected<HttpResponse, HttpError> get_streaming(const HttpClient& client,
                                                                   const HttpRequest& request,
                                                                   const BodySink& sink);

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> header(const HttpResponse& response, std::string_view name);

}  // namespace kavro::s3
