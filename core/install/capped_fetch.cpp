/*
 * Fetches a URL into memory under a byte cap and sorts each failure by what the caller may try
 * next. The body streams through a sink that looks at the cancel flag and the cap before it
 * appends a piece. An error raised by the sink is final and other client errors may be retried,
 * while a completed answer is judged by its status.
 */
#include "core/install/detail/capped_fetch.h"

#include <utility>

#include <fmt/format.h>

namespace kavro::install {

namespace {

bool retryable_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::expected<std::string, FetchFailure> fetch_capped(const s3::HttpClient& client,
                                                      const std::string& url, std::size_t cap,
                                                      const FetchTimeouts& timeouts,
                                                      const CancelFlag* cancel) {
  std::string buffer;
  if (auto done = fetch_capped_into(client, url, cap, timeouts, cancel, buffer); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return buffer;
}

std::expected<void, FetchFailure> fetch_capped_into(const s3::HttpClient& client,
                                                    const std::string& url, std::size_t cap,
                                                    const FetchTimeouts& timeouts,
                                                    const CancelFlag* cancel, std::string& buffer) {
  // Emptied first because the sink counts the cap from the buffer's size; bytes left from an
  // earlier attempt would use it up.
  buffer.clear();
  s3::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.recv_response_timeout = timeouts.head;
  request.recv_body_timeout = timeouts.body;
  request.stall = timeouts.stall;

  const auto sink = [&](std::span<const std::byte> piece) -> std::expected<void, IoError> {
    if (cancel != nullptr && cancel->is_set()) {
      return std::unexpected(IoError::custom(IoKind::kInterrupted, "cancelled"));
    }
    // Written as a subtraction, which cannot wrap because the buffer never exceeds the cap. With a
    // cap of 100 and 90 bytes held, a piece of 10 fits and one of 11 ends the fetch.
    if (piece.size() > cap - buffer.size()) {
      return std::unexpected(IoError::custom(
          IoKind::kFileTooLarge, fmt::format("the answer went over the {}-byte cap", cap)));
    }
    buffer.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };

  auto answer = s3::get_streaming(client, request, sink);
  if (!answer) {
    const auto cls = answer.error().is_sink() ? FailureClass::kFinal : FailureClass::kRetry;
    return std::unexpected(FetchFailure{answer.error().text(), cls});
  }
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) return {};
  FailureClass cls = FailureClass::kFinal;
  // A 403 is kept apart from the retryable statuses: the caller needs another URL, not another try
  // of this one.
  if (status == 403) {
    cls = FailureClass::kNewUrl;
  } else if (retryable_status(status)) {
    cls = FailureClass::kRetry;
  }
  return std::unexpected(FetchFailure{fmt::format("http {}", status), cls});
}

}  // namespace kavro::install
