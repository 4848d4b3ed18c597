#include "core/s3/http_client.h"

namespace kavro::s3 {

struct HttpClient::Agent {};

HttpError HttpError::message(std::string text) { return HttpError{Message{std::move(text)}}; }

HttpError HttpError::sink(kavro::IoError error) { return HttpError{Sink{std::move(error)}}; }

std::string HttpError::text() const {
  if (const auto* s = std::get_if<Sink>(&value)) return "writing: " + s->error.text();
  return std::get<Message>(value).text;
}

HttpClient new_http_client(std::string_view, std::chrono::milliseconds, std::chrono::milliseconds) {
  return HttpClient(std::make_shared<HttpClient::Agent>());
}

HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value) {
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

std::expected<HttpResponse, HttpError> send(const HttpClient&, const HttpRequest&) {
  return std::unexpected(HttpError::message("connection failed"));
}

std::expected<HttpResponse, HttpError> get_streaming(const HttpClient&, const HttpRequest&,
                                                     const BodySink&) {
  return std::unexpected(HttpError::message("connection failed"));
}

std::optional<std::string_view> header(const HttpResponse&, std::string_view) { return std::nullopt; }

}  // namespace kavro::s3
