// The two calls an invite code makes to the broker before anything is installed: the read-only
// lookup (what the code's campaign shows a tester) and the redemption (which spends the code).
// Every failure is a LauncherError; the launcher's own message texts never contain the code.
//
// All functions block the calling thread until the answer is read or a time-out runs out; they
// keep no state and take no lock, so any thread may call them with a shared HttpClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/common/json_record.h"
#include "core/s3/http_client.h"
#include "launcher/records/kept_copy.h"

namespace kavro::broker {

using records::NdaText;
using records::PrivacyNoticeText;

// The campaign's marks, already narrowed by the workspace's plan.
struct Marks {
  bool watermark = false;
  bool tester_mark = false;
  bool overlay = false;

  bool operator==(const Marks&) const = default;

  static constexpr std::string_view json_name = "Marks";
  static constexpr auto json_fields() {
    return std::tuple{json::field("watermark", &Marks::watermark),
                      json::field("tester_mark", &Marks::tester_mark),
                      json::field("overlay", &Marks::overlay)};
  }
};

// The age gate as the broker recorded it. 32 bits: the page's typed bindings carry no 64-bit
// integers, and an age gate needs no more.
struct Age {
  std::int32_t min_age = 0;
  bool events_only = false;
  bool parental_consent = false;

  bool operator==(const Age&) const = default;

  static constexpr std::string_view json_name = "Age";
  static constexpr auto json_fields() {
    return std::tuple{json::field("min_age", &Age::min_age),
                      json::field("events_only", &Age::events_only),
                      json::field("parental_consent", &Age::parental_consent)};
  }
};

// The answer of redeem. Its JSON form is what the page receives and hands back inside a
// RedeemOutcome: object or 9-element array; "marks" and "age" may be null or absent.
struct Redemption {
  std::string campaign_id;
  std::string session_id;     // as the broker's answer gives it
  std::string upload_token;   // the Bearer credential of every build-side call; a secret
  std::string expires_utc;    // passed through, never read
  std::string object_prefix;  // passed through, never read
  bool events_only = false;
  std::optional<Marks> marks;  // none for a broker that predates marks
  std::optional<Age> age;      // none for a broker that predates the age gate
  bool capture_health = false;

  bool operator==(const Redemption&) const = default;

  static constexpr std::string_view json_name = "Redemption";
  static constexpr auto json_fields() {
    return std::tuple{json::field("campaign_id", &Redemption::campaign_id),
                      json::field("session_id", &Redemption::session_id),
                      json::field("upload_token", &Redemption::upload_token),
                      json::field("expires_utc", &Redemption::expires_utc),
                      json::field("object_prefix", &Redemption::object_prefix),
                      json::field("events_only", &Redemption::events_only),
                      json::field("marks", &Redemption::marks),
                      json::field("age", &Redemption::age),
                      json::field("capture_health", &Redemption::capture_health)};
  }
};

// The answer of nda_lookup.
struct NdaPreview {
  std::string campaign_id;
  std::string display_name;  // the broker's "campaign_name"
  std::optional<NdaText> nda;
  std::optional<PrivacyNoticeText> privacy_notice;

  bool operator==(const NdaPreview&) const = default;

  static constexpr std::string_view json_name = "NdaPreview";
  static constexpr auto json_fields() {
    return std::tuple{json::field("campaign_id", &NdaPreview::campaign_id),
                      json::field("display_name", &NdaPreview::display_name),
                      json::field("nda", &NdaPreview::nda),
                      json::field("privacy_notice", &NdaPreview::privacy_notice)};
  }
};

// What kind of failure a code call met; the page receives the wire name and picks its words.
enum class LauncherErrorCode : std::uint8_t {
  kInvalidCode,     // "invalid_code"
  kCodeUsed,        // "code_used"
  kCodeRevoked,     // "code_revoked"
  kCodeExpired,     // "code_expired"
  kWrongCampaign,   // "wrong_campaign"
  kCampaignFull,    // "campaign_full"
  kCampaignClosed,  // "campaign_closed"
  kSessionTaken,    // "session_taken"
  kRateLimited,     // "rate_limited"
  kUnreachable,     // "unreachable"
  kBadAnswer,       // "bad_answer"
  kBroker,          // "broker"
};

std::string_view wire_name(LauncherErrorCode code);
std::optional<LauncherErrorCode> launcher_error_code_from_wire(std::string_view name);

}  // namespace kavro::broker

namespace kavro::json {

// A LauncherErrorCode travels as its wire name.
template <>
struct Codec<broker::LauncherErrorCode> {
  static void read(const Value& v, broker::LauncherErrorCode& out, detail::Reader& r);
  static Value write(broker::LauncherErrorCode code) {
    return std::string(broker::wire_name(code));
  }
};

}  // namespace kavro::json

namespace kavro::broker {

struct [[nodiscard]] LauncherError {
  LauncherErrorCode code = LauncherErrorCode::kBroker;
  // The broker's own sentence when it sent one, else one of the launcher's own texts.
  std::string message;
  std::optional<std::uint32_t> retry_after_s;  // from the answer's "retry-after"

  bool operator==(const LauncherError&) const = default;

  static constexpr std::string_view json_name = "LauncherError";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &LauncherError::code),
                      json::field("message", &LauncherError::message),
                      json::field("retry_after_s", &LauncherError::retry_after_s)};
  }
};

// The body of a broker refusal: {"error": {"code", "message", "reason"}}.
struct EnvelopeError {
  std::string code;                   // the broker's name for the refusal
  std::string message;                // the broker's sentence for the tester
  std::optional<std::string> reason;  // a finer name; wins over code when present

  static constexpr std::string_view json_name = "EnvelopeError";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &EnvelopeError::code),
                      json::field("message", &EnvelopeError::message),
                      json::field("reason", &EnvelopeError::reason)};
  }
};

struct Envelope {
  EnvelopeError error;

  static constexpr std::string_view json_name = "Envelope";
  static constexpr auto json_fields() { return std::tuple{json::field("error", &Envelope::error)}; }
};

// The time-outs of every broker call: to the answer's head, and for the whole body.
inline constexpr std::chrono::milliseconds kBrokerAnswerTimeout{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kBrokerBodyTimeout{std::chrono::seconds(60)};

// The base URL with every trailing "/" removed, followed by `path`; nothing else of the base
// changes. Messages show the base as configured, so extra slashes appear in texts only.
std::string broker_request_url(std::string_view base_url, std::string_view path);

// The request every broker call starts from: the method, the URL of broker_request_url, the
// "accept" header for JSON and the time-outs above (no stall: the answers are read whole).
s3::HttpRequest broker_request(std::string_view method, std::string_view base_url,
                               std::string_view path);

// A broker text object ("nda", "privacy_notice") under `key` of an answer: none when the key is
// absent or null; otherwise the value must hold a string "text" and a string "version", and the
// error names the first of the two that does not.
template <class Text>
[[nodiscard]] std::expected<std::optional<Text>, std::string_view> text_object_at(
    const json::Value& answer, std::string_view key);

// The broker's own client: the launcher's user agent, 10 s to connect, a 30 s stall. Made once
// at start-up and kept for the whole run. Never fails.
s3::HttpClient new_broker_client();

// One POST of `body` (compact JSON) to the base URL without its trailing slashes, followed by
// `path` (which begins with "/"). A 2xx answer's whole body read as one JSON value of any kind;
// every other outcome a LauncherError.
[[nodiscard]] std::expected<json::Value, LauncherError> post_json(const s3::HttpClient& client,
                                                                  std::string_view base_url,
                                                                  std::string_view path,
                                                                  const json::Value& body);

// The string under `key` of an object answer; BadAnswer naming the key otherwise.
[[nodiscard]] std::expected<std::string, LauncherError> required_text(const json::Value& answer,
                                                                      std::string_view key);

// POST "/v1/nda-lookup": what the code's campaign shows before the code is spent.
[[nodiscard]] std::expected<NdaPreview, LauncherError> nda_lookup(const s3::HttpClient& client,
                                                                  std::string_view base_url,
                                                                  std::string_view code);

// POST "/v1/redeem": spends the code for the session. "campaign_id" and "age_ok" are sent only
// when given.
[[nodiscard]] std::expected<Redemption, LauncherError> redeem(
    const s3::HttpClient& client, std::string_view base_url, std::string_view code,
    std::string_view session_id, std::optional<std::string_view> campaign_id,
    std::optional<bool> age_ok);

// Lenient readers of the redemption answer's "age" and "marks": a value that is no object reads
// as an object without keys, and every field that is not of its kind reads as 0 or false.
// "min_age" keeps the low 32 bits of an integer within the signed 64-bit range.
Age parse_age(const json::Value& v);
Marks parse_marks(const json::Value& v);

// The JSON forms the page receives (keys in declaration order, none as null). The page's copy
// of a Redemption comes back through json::read_value<Redemption>.
json::Value to_json(const NdaPreview& preview);
json::Value to_json(const Redemption& redemption);
json::Value to_json(const Marks& marks);
json::Value to_json(const Age& age);
json::Value to_json(const LauncherError& error);

namespace detail {
// The value under `key` when `v` is an object holding it.
const json::Value* member(const json::Value& v, std::string_view key);
// The string under `key` when there is one.
const std::string* string_at(const json::Value& v, std::string_view key);
}  // namespace detail

template <class Text>
[[nodiscard]] std::expected<std::optional<Text>, std::string_view> text_object_at(
    const json::Value& answer, std::string_view key) {
  const json::Value* v = detail::member(answer, key);
  if (v == nullptr || v->is_null()) return std::optional<Text>{};
  const std::string* text = detail::string_at(*v, "text");
  if (text == nullptr) return std::unexpected(std::string_view("text"));
  const std::string* version = detail::string_at(*v, "version");
  if (version == nullptr) return std::unexpected(std::string_view("version"));
  return std::optional<Text>{Text{*text, *version}};
}

}  // namespace kavro::broker
