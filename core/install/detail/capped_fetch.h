// The capped fetch: one GET whose 2xx body is collected into memory up to a cap, with the
// failure classed for the caller's retry policy. Used by the chunk and the manifest downloads.
//
// Threads: safe from any thread; the HttpClient is shared as its own header allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/install/cancel_flag.h"
#include "core/s3/http_client.h"

namespace kavro::install {

enum class FailureClass : std::uint8_t {
  kFinal,   // do not try again
  kRetry,   // try again after a wait
  kNewUrl,  // refused with 403: try again with a fresh URL
};

struct FetchFailure {
  std::string message;  // "http {}" or the client's error text; never a URL
  FailureClass class_ = FailureClass::kFinal;
};

struct FetchTimeouts {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
  std::optional<std::chrono::milliseconds> stall;
};

// GET `url` with the 2xx body collected into one buffer of at most `cap` bytes (exactly `cap`
// is accepted). A set cancel flag ends the body at its next piece.
[[nodiscard]] std::expected<std::string, FetchFailure> fetch_capped(const s3::HttpClient& client,
                                                                    const std::string& url,
                                                                    std::size_t cap,
                                                                    const FetchTimeouts& timeouts,
                                                                    const CancelFlag* cancel);
// The same into `body`, whose memory is kept from call to call (cleared first, never shrunk).
[[nodiscard]] std::expected<void, FetchFailure> fetch_capped_into(
    const s3::HttpClient& client, const std::string& url, std::size_t cap,
    const FetchTimeouts& timeouts, const CancelFlag* cancel, std::string& body);

}  // namespace kavro::install
