/*
 * Makes the broker calls that follow a redeemed code, each authorised by that redemption's upload
 * ticket. The directory object maps codes to tickets, so remember_ticket has to run before lookup
 * can find anything; the free functions take the ticket directly. All of them go through
 * request_json and then check the members they need. They differ in how failure is told: lookup
 * folds every failure into nullopt, while the others return a text.
 */
#include "launcher/broker/campaign_directory.h"

#include <utility>

#include "launcher/broker/build_request.h"
#include "launcher/broker/code_calls.h"

namespace kavro::broker {
namespace {

constexpr std::string_view kTextsPath = "/v1/builds/nda";

json::Value sha256_body(std::string_view sha256) {
  json::Value body = json::Value::object();
  body["sha256"] = std::string(sha256);
  return body;
}

// The text's failure for consent_texts: `what` is "NDA" or "privacy notice".
std::string no_text_message(std::string_view what, std::string_view key) {
  std::string message = "the broker's ";
  message += what;
  message += " had no ";
  message += key;
  return message;
}

}  // namespace

HttpCampaignDirectory::HttpCampaignDirectory(std::string base_url, s3::HttpClient client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

void HttpCampaignDirectory::remember_ticket(std::string_view code, std::string_view upload_token) {
  const std::lock_guard lock(tickets_lock_);
  // A code redeemed again gets its newest ticket, which the next lookup uses.
  tickets_.insert_or_assign(std::string(code), std::string(upload_token));
}

std::optional<CampaignInfo> HttpCampaignDirectory::lookup(std::string_view code) const {
  std::string ticket;
  {
    // The ticket is copied out and the lock released at the end of this block, before the request.
    // A reference into the map wouldn't do, since another thread may replace the ticket while the
    // request is blocked.
    const std::lock_guard lock(tickets_lock_);
    const auto it = tickets_.find(code);
    if (it == tickets_.end()) return std::nullopt;
    ticket = it->second;
  }
  const auto answer =
      request_json(client_, base_url_, ticket, "GET", kTextsPath, json::Value::object());
  if (!answer) return std::nullopt;

  const std::string* project_id = detail::string_at(*answer, "project_id");
  const std::string* branch = detail::string_at(*answer, "branch");
  // Project and branch are required, whereas a missing campaign name only leaves the display name
  // empty below.
  if (project_id == nullptr || branch == nullptr) return std::nullopt;
  auto nda = text_object_at<NdaText>(*answer, "nda");
  auto notice = text_object_at<PrivacyNoticeText>(*answer, "privacy_notice");
  if (!nda || !notice) return std::nullopt;
  const std::string* name = detail::string_at(*answer, "campaign_name");
  // The three string pointers refer into `answer`, so the strings are copied here, before it goes
  // out of scope.
  return CampaignInfo{name != nullptr ? *name : std::string(), *project_id, *branch,
                      std::move(*nda), std::move(*notice)};
}

std::expected<ConsentTexts, std::string> consent_texts(const s3::HttpClient& client,
                                                       std::string_view base_url,
                                                       std::string_view ticket) {
  auto answer = request_json(client, base_url, ticket, "GET", kTextsPath, json::Value::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto nda = text_object_at<NdaText>(*answer, "nda");
  // The error names the missing member, so an NDA without its version gives "the broker's NDA had
  // no version". The NDA is checked first; if both texts are malformed, only its failure is
  // reported.
  if (!nda) return std::unexpected(no_text_message("NDA", nda.error()));
  auto notice = text_object_at<PrivacyNoticeText>(*answer, "privacy_notice");
  if (!notice) return std::unexpected(no_text_message("privacy notice", notice.error()));
  return ConsentTexts{std::move(*nda), std::move(*notice)};
}

std::expected<void, std::string> post_build_nda_accept(const s3::HttpClient& client,
                                                       std::string_view base_url,
                                                       std::string_view ticket,
                                                       std::string_view sha256) {
  auto answer =
      request_json(client, base_url, ticket, "POST", "/v1/builds/nda-accept", sha256_body(sha256));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* accepted = detail::member(*answer, "accepted");
  // The type is checked before the value is read, and nothing is converted: the string "true" or
  // the number 1 counts as an unexpected answer, just as false does.
  if (accepted == nullptr || !accepted->is_boolean() || !accepted->get<bool>()) {
    return std::unexpected(
        std::string("the broker's NDA-accept answer wasn't what the launcher expected"));
  }
  return {};
}

std::expected<bool, std::string> post_notice_shown(const s3::HttpClient& client,
                                                   std::string_view base_url,
                                                   std::string_view ticket,
                                                   std::string_view sha256) {
  auto answer = request_json(client, base_url, ticket, "POST", "/v1/builds/privacy-notice-shown",
                             sha256_body(sha256));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::Value* recorded = detail::member(*answer, "recorded");
  // Unlike the NDA call, false is a valid answer here and goes back to the caller as a value; only
  // a missing or non-boolean member is an error.
  if (recorded == nullptr || !recorded->is_boolean()) {
    return std::unexpected(
        std::string("the broker's privacy-notice answer wasn't what the launcher expected"));
  }
  return recorded->get<bool>();
}

}  // namespace kavro::broker
