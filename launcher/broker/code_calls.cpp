/*
 * Sends an invite code to the broker and turns whatever comes back into a typed answer or a
 * LauncherError. nda_lookup and redeem build a JSON body, pass it to post_json and then read the
 * answer key by key, stopping at the first required text that is missing. post_json sorts outcomes
 * in a fixed order: no response, a 2xx body, then a refusal envelope whose name and status choose
 * the code. Required texts and text objects are read strictly, while ages, marks and flags fall
 * back to zero or false.
 */
#include "launcher/broker/code_calls.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/common/text.h"

namespace kavro::json {

// The lines after each fail call rely on it not returning: get_ref needs a string and *code needs
// a value. Names match exactly, so "Broker" is refused while "broker" gives kBroker.
void Codec<broker::LauncherErrorCode>::read(const Value& v, broker::LauncherErrorCode& out,
                                            detail::Reader& r) {
  if (!v.is_string()) r.fail_type(v, "a launcher error code");
  const auto code = broker::launcher_error_code_from_wire(v.get_ref<const std::string&>());
  if (!code) r.fail("unknown variant " + text::debug_quote(v.get_ref<const std::string&>()));
  out = *code;
}

}  // namespace kavro::json

namespace kavro::broker {
namespace {

using Code = LauncherErrorCode;

// Indexed by the enum's numeric value, so the order must match the declaration of
// LauncherErrorCode: kCodeUsed is 1 and finds "code_used". A new code needs its name at the same
// position and the length raised.
constexpr std::array<std::string_view, 12> kWireNames = {
    "invalid_code",   "code_used",     "code_revoked",    "code_expired",
    "wrong_campaign", "campaign_full", "campaign_closed", "session_taken",
    "rate_limited",   "unreachable",   "bad_answer",      "broker",
};

// The broker's names for the refusals a tester's own two calls can get back.
constexpr std::array<std::pair<std::string_view, Code>, 12> kBrokerNames = {{
    {"code_invalid", Code::kInvalidCode},
    {"code_used", Code::kCodeUsed},
    {"code_revoked", Code::kCodeRevoked},
    {"code_expired", Code::kCodeExpired},
    {"code_wrong_campaign", Code::kWrongCampaign},
    {"campaign_full", Code::kCampaignFull},
    {"plan_session_limit", Code::kCampaignFull},
    {"plan_campaign_limit", Code::kCampaignFull},
    {"campaign_closed", Code::kCampaignClosed},
    {"campaign_killed", Code::kCampaignClosed},
    {"campaign_not_started", Code::kCampaignClosed},
    {"upload_invalid", Code::kSessionTaken},
}};

// Sets no retry time, so a refusal whose body is no envelope loses its "retry-after" even when the
// header was readable.
LauncherError bad_answer(std::string message) {
  return LauncherError{Code::kBadAnswer, std::move(message), std::nullopt};
}

// For a text object the key is the inner one: a broken "nda" is reported as missing `text` or
// `version`, not `nda`.
LauncherError missing_text(std::string_view key) {
  return bad_answer(fmt::format("The broker's answer was missing `{}`.", key));
}

// "retry-after" as a decimal unsigned 32-bit number of seconds: one optional "+", then digits.
// HTTP dates, fractions, signs alone and larger numbers give none.
std::optional<std::uint32_t> read_retry_after(std::optional<std::string_view> header_value) {
  if (!header_value) return std::nullopt;
  std::string_view v = text::trim(*header_value);
  if (v.starts_with('+')) v.remove_prefix(1);
  // Catches an empty header and a lone "+", which would otherwise skip the loop and be read as 0
  // seconds.
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next step and at most
    // 42949672959 after it. However many digits come, the 64-bit sum cannot wrap.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// A known name decides whatever the status: "code_used" with a 500 is still kCodeUsed. An unknown
// one falls to the status, where "oops" gives kRateLimited at 429, kInvalidCode at 409 and kBroker
// at 503.
Code refusal_code(std::string_view name, std::uint16_t status) {
  for (const auto& [broker_name, code] : kBrokerNames) {
    if (broker_name == name) return code;
  }
  if (status == 429) return Code::kRateLimited;
  return status < 500 ? Code::kInvalidCode : Code::kBroker;
}

// Absent, null, 1 and "true" all give false, so a caller cannot tell a false flag from a missing
// one.
bool boolean_at(const json::Value& v, std::string_view key) {
  const json::Value* m = detail::member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

template <class Text>
[[nodiscard]] std::expected<std::optional<Text>, LauncherError> optional_text(
    const json::Value& answer, std::string_view key) {
  auto text = text_object_at<Text>(answer, key);
  if (!text) return std::unexpected(missing_text(text.error()));
  return std::move(*text);
}

}  // namespace

namespace detail {

// The pointer leads into `v` and is good only while `v` lives unchanged. A key that holds null
// gives a pointer to that null, not nullptr, so callers that treat the two alike must test for it.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace detail

// at() checks the index, so a value cast from outside the enum throws instead of reading past the
// table.
std::string_view wire_name(LauncherErrorCode code) {
  return kWireNames.at(static_cast<std::size_t>(code));
}

std::optional<LauncherErrorCode> launcher_error_code_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return static_cast<LauncherErrorCode>(i);
  }
  return std::nullopt;
}

// A base ending in "/api//" with the path "/v1/redeem" ends in "/api/v1/redeem". No slash is
// added, so the path must bring its own.
std::string broker_request_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

s3::HttpRequest broker_request(std::string_view method, std::string_view base_url,
                               std::string_view path) {
  s3::HttpRequest request;
  request.method = std::string(method);
  request.url = broker_request_url(base_url, path);
  request.recv_response_timeout = kBrokerAnswerTimeout;
  request.recv_body_timeout = kBrokerBodyTimeout;
  return s3::with_header(std::move(request), "accept", "application/json");
}

s3::HttpClient new_broker_client() {
  return s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout,
                             s3::kLauncherStall);
}

std::expected<json::Value, LauncherError> post_json(const s3::HttpClient& client,
                                                    std::string_view base_url,
                                                    std::string_view path,
                                                    const json::Value& body) {
  s3::HttpRequest request = broker_request("POST", base_url, path);
  request = s3::with_header(std::move(request), "content-type", "application/json");
  request.body = json::write_compact(body);

  auto response = s3::send(client, request);
  // Covers more than a failed connection: a body over the client's size limit lands here too, even
  // when the status was 200.
  if (!response) {
    return std::unexpected(
        LauncherError{Code::kUnreachable,
                      fmt::format("Couldn't reach {} ({}). Check your connection.", base_url,
                                  response.error().text()),
                      std::nullopt});
  }
  if (response->status >= 200 && response->status <= 299) {
    // An array or a bare string passes here; the shape is checked later by required_text and the
    // other readers.
    auto value = json::parse_text(response->body);
    if (!value) return std::unexpected(bad_answer("The broker's answer wasn't valid JSON."));
    return std::move(*value);
  }

  const auto retry_after_s = read_retry_after(s3::header(*response, "retry-after"));
  // Read straight from the text, so that a repeated key makes the body no envelope.
  const auto envelope = json::read_text<Envelope>(response->body);
  // The text names only the status and quotes nothing from the body, which might repeat the invite
  // code.
  if (!envelope) {
    return std::unexpected(bad_answer(fmt::format(
        "The broker answered {}, but not in the shape it usually does.", response->status)));
  }
  const EnvelopeError& e = envelope->error;
  // A reason that is present wins even when it is unknown or empty. With code "code_used" and
  // reason "whatever" at 403 the result is kInvalidCode, as the code is not tried next.
  const std::string_view name = e.reason ? std::string_view(*e.reason) : std::string_view(e.code);
  return std::unexpected(
      LauncherError{refusal_code(name, response->status), e.message, retry_after_s});
}

std::expected<std::string, LauncherError> required_text(const json::Value& answer,
                                                        std::string_view key) {
  const std::string* text = detail::string_at(answer, key);
  if (text == nullptr) return std::unexpected(missing_text(key));
  return *text;
}

std::expected<NdaPreview, LauncherError> nda_lookup(const s3::HttpClient& client,
                                                    std::string_view base_url,
                                                    std::string_view code) {
  json::Value body = json::Value::object();
  body["code"] = std::string(code);
  auto answer = post_json(client, base_url, "/v1/nda-lookup", body);
  if (!answer) return std::unexpected(std::move(answer.error()));

  NdaPreview preview;
  auto campaign_id = required_text(*answer, "campaign_id");
  if (!campaign_id) return std::unexpected(std::move(campaign_id.error()));
  preview.campaign_id = std::move(*campaign_id);
  auto display_name = required_text(*answer, "campaign_name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  preview.display_name = std::move(*display_name);
  // A malformed text object fails the whole lookup, so the caller never gets a preview that
  // silently lacks a text the broker tried to send.
  auto nda = optional_text<NdaText>(*answer, "nda");
  if (!nda) return std::unexpected(std::move(nda.error()));
  preview.nda = std::move(*nda);
  auto notice = optional_text<PrivacyNoticeText>(*answer, "privacy_notice");
  if (!notice) return std::unexpected(std::move(notice.error()));
  preview.privacy_notice = std::move(*notice);
  return preview;
}

std::expected<Redemption, LauncherError> redeem(const s3::HttpClient& client,
                                                std::string_view base_url, std::string_view code,
                                                std::string_view session_id,
                                                std::optional<std::string_view> campaign_id,
                                                std::optional<bool> age_ok) {
  json::Value body = json::Value::object();
  body["code"] = std::string(code);
  body["session_id"] = std::string(session_id);
  // The optional is tested, not its value, so an age_ok of false is still sent.
  if (campaign_id) body["campaign_id"] = std::string(*campaign_id);
  if (age_ok) body["age_ok"] = *age_ok;
  auto answer = post_json(client, base_url, "/v1/redeem", body);
  // Errors found from here on follow a 2xx answer, so a missing text does not mean that the code
  // is still unspent.
  if (!answer) return std::unexpected(std::move(answer.error()));

  Redemption r;
  // The order is also the order of complaint: an answer without upload_token and object_prefix
  // names upload_token.
  const std::pair<std::string_view, std::string Redemption::*> texts[] = {
      {"campaign_id", &Redemption::campaign_id},     {"session_id", &Redemption::session_id},
      {"upload_token", &Redemption::upload_token},   {"expires_utc", &Redemption::expires_utc},
      {"object_prefix", &Redemption::object_prefix},
  };
  for (const auto& [key, field] : texts) {
    auto text = required_text(*answer, key);
    if (!text) return std::unexpected(std::move(text.error()));
    r.*field = std::move(*text);
  }
  const json::Value* age = detail::member(*answer, "age");
  // Only the "events_only" inside "age" counts; a top-level one is not read.
  r.events_only = age != nullptr && boolean_at(*age, "events_only");
  // Presence counts, not kind: an "age" of null or 5 gives an Age of zero and falses, and only an
  // absent key leaves the optional empty.
  if (age != nullptr) r.age = parse_age(*age);
  if (const json::Value* marks = detail::member(*answer, "marks")) r.marks = parse_marks(*marks);
  r.capture_health = boolean_at(*answer, "capture_health");
  return r;
}

Age parse_age(const json::Value& v) {
  Age age;
  if (const json::Value* min_age = detail::member(v, "min_age")) {
    // Low 32 bits, two's complement: nothing is clamped. Integers above the signed 64-bit
    // range, fractions and exponents read as 0.
    if (min_age->is_number_unsigned()) {
      const auto n = min_age->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // 4294967314 is 2^32 + 18 and reads as 18; 2147483648 has only the top bit set and reads
        // as -2147483648.
        age.min_age = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
      }
    } else if (min_age->is_number_integer()) {
      const auto n = min_age->get<std::int64_t>();
      age.min_age = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
    }
  }
  age.events_only = boolean_at(v, "events_only");
  age.parental_consent = boolean_at(v, "parental_consent");
  return age;
}

Marks parse_marks(const json::Value& v) {
  // Filled by position with three bools, so a swapped pair would still compile; keep the order of
  // the fields in Marks.
  return Marks{boolean_at(v, "watermark"), boolean_at(v, "tester_mark"), boolean_at(v, "overlay")};
}

json::Value to_json(const NdaPreview& preview) {
  return json::to_value(preview);
}
json::Value to_json(const Redemption& redemption) {
  return json::to_value(redemption);
}
json::Value to_json(const Marks& marks) {
  return json::to_value(marks);
}
json::Value to_json(const Age& age) {
  return json::to_value(age);
}
json::Value to_json(const LauncherError& error) {
  return json::to_value(error);
}

}  // namespace kavro::broker
