#include "launcher/broker/build_request.h"

#include <utility>

#include <fmt/format.h>

#include "core/common/text.h"
#include "core/s3/error_text.h"
#include "launcher/broker/code_calls.h"

namespace kavro::broker {
namespace {

// Shorter "tickets" are no real upload ticket and would match ordinary words of a message.
constexpr std::size_t kShortestRedactedTicket = 8;

// A broker that echoes the request into its refusal must not put the ticket on the page.
std::string without_ticket(std::string text, std::string_view ticket) {
  if (ticket.size() < kShortestRedactedTicket) return text;
  constexpr std::string_view kRedacted = "[ticket]";
  for (std::size_t at = text.find(ticket); at != std::string::npos;
       at = text.find(ticket, at + kRedacted.size())) {
    text.replace(at, ticket.size(), kRedacted);
  }
  return text;
}

}  // namespace

std::expected<json::Value, std::string> request_json(const s3::HttpClient& client,
                                                     std::string_view base_url,
                                                     std::string_view ticket,
                                                     std::string_view method, std::string_view path,
                                                     const json::Value& body) {
  s3::HttpRequest request = broker_request(method, base_url, path);
  request = s3::with_header(std::move(request), "kavro-client-features", "privacy-notice");
  request = s3::with_header(std::move(request), "authorization", fmt::format("Bearer {}", ticket));
  if (method != "GET") {
    request = s3::with_header(std::move(request), "content-type", "application/json");
    request.body = json::write_compact(body);
  }

  auto response = s3::send(client, request);
  if (!response) {
    return std::unexpected(without_ticket(
        fmt::format("could not reach {}{}: {}", base_url, path, response.error().text()), ticket));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        without_ticket(fmt::format("{}{} answered {} ({})", base_url, path, response->status,
                                   text::decode_utf8_lossy(response->body)),
                       ticket));
  }
  auto value = json::parse_text(response->body);
  if (!value) {
    // The reader quotes the bytes it read last, which in a read answer can be a pre-signed URL.
    return std::unexpected(
        without_ticket(fmt::format("{}'s answer wasn't valid JSON: {}", path,
                                   s3::cut_before_http_any_case(value.error().message)),
                       ticket));
  }
  return std::move(*value);
}

}  // namespace kavro::broker
