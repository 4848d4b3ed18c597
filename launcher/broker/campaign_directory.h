// After a code is redeemed, everything the launcher asks the broker carries the redemption's
// upload ticket: the campaign lookup that maps each redeemed code to its ticket and reads the
// campaign's project, branch, name and current texts, and the consent calls (re-reading
// the current NDA and notice, recording an accepted NDA, recording a shown notice). None of them
// names a project or branch: the ticket scopes every request on the broker's side.
#pragma once

#include <expected>
#include <map>
#include <mutex>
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

// What the lookup answers for a redeemed code.
struct CampaignInfo {
  std::string display_name;  // empty when the broker sent no string name
  std::string project_id;
  std::string branch;
  std::optional<NdaText> nda;
  std::optional<PrivacyNoticeText> privacy_notice;

  bool operator==(const CampaignInfo&) const = default;

  static constexpr std::string_view json_name = "CampaignInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("display_name", &CampaignInfo::display_name),
                      json::field("project_id", &CampaignInfo::project_id),
                      json::field("branch", &CampaignInfo::branch),
                      json::field("nda", &CampaignInfo::nda),
                      json::field("privacy_notice", &CampaignInfo::privacy_notice)};
  }
};

// One per process, shared by reference counting. Its code-to-ticket map lives only in memory,
// starts empty and never shrinks. Any thread may call it: the map's lock is held for one insert
// or one copy, never across a request.
class HttpCampaignDirectory {
 public:
  // `base_url` as configured; trailing slashes go only when a request URL is built.
  HttpCampaignDirectory(std::string base_url, s3::HttpClient client);

  const std::string& base_url() const { return base_url_; }

  // Records the ticket for the code (exactly as redeemed), replacing an earlier one.
  void remember_ticket(std::string_view code, std::string_view upload_token);

  // GET "/v1/builds/nda" with the code's ticket. None, and no request at all, for a code never
  // remembered; none for every failure (transport, status, JSON, no string "project_id" or
  // "branch", a malformed "nda" or "privacy_notice"). Blocks for the request.
  [[nodiscard]] std::optional<CampaignInfo> lookup(std::string_view code) const;

 private:
  std::string base_url_;
  s3::HttpClient client_;
  mutable std::mutex tickets_lock_;
  std::map<std::string, std::string, std::less<>> tickets_;
};

// The campaign's current texts, as GET "/v1/builds/nda" answers them.
struct ConsentTexts {
  std::optional<NdaText> nda;
  std::optional<PrivacyNoticeText> privacy_notice;

  bool operator==(const ConsentTexts&) const = default;
};

// GET "/v1/builds/nda" again, reporting a malformed text object instead of swallowing it:
// "the broker's NDA had no text" / "... no version", then the same for "the broker's privacy
// notice". Other failures are request_json's texts. Blocks the calling thread.
[[nodiscard]] std::expected<ConsentTexts, std::string> consent_texts(const s3::HttpClient& client,
                                                                     std::string_view base_url,
                                                                     std::string_view ticket);

// POST "/v1/builds/nda-accept" {"sha256"}: succeeds only when the answer's "accepted" is JSON
// true. `sha256` is sha256_hex of the exact text accepted. Blocks the calling thread.
[[nodiscard]] std::expected<void, std::string> post_build_nda_accept(const s3::HttpClient& client,
                                                                     std::string_view base_url,
                                                                     std::string_view ticket,
                                                                     std::string_view sha256);

// POST "/v1/builds/privacy-notice-shown" {"sha256"}: the answer's "recorded", which must be a
// JSON boolean. A notice that is no longer current is refused with status 409, so its text
// holds " answered 409 ". Blocks the calling thread.
[[nodiscard]] std::expected<bool, std::string> post_notice_shown(const s3::HttpClient& client,
                                                                 std::string_view base_url,
                                                                 std::string_view ticket,
                                                                 std::string_view sha256);

}  // namespace kavro::broker
