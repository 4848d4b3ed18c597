// A playtest broker for tests, benchmarks and the demo: one HTTP server on 127.0.0.1 that
// answers every broker call the launcher makes, from a campaign file and a store folder written
// by the build publisher (build_publisher.h), plus fixture-only control calls through which a
// test changes the broker's state while the launcher talks to it.
//
// Started two ways:
//   kavro-fixture broker --campaigns FILE --store DIR [--port N]
//     prints its base URL "http://127.0.0.1:PORT" (no trailing slash) as the first line on
//     stdout once it answers, then serves until SIGTERM (or SIGINT) and exits 0.
//   auto broker = kavro::test_support::FixtureBroker::start({.campaigns_json = ..., .store_dir =
//   ...});
//     in process, on a free port; stopped by stop() or the destructor.
//
// ---------------------------------------------------------------------------------------------
// Campaign file (JSON, read like the launcher's own records: unknown keys are ignored, a missing
// required key or a repeated one is an error naming it):
//
//   {"campaigns": [{
//     "id": "camp-sky",                       required; the campaign id the broker answers
//     "name": "Sky Harbor",                   required; answered as "campaign_name"
//     "project_id": "proj", "branch": "main", required; the store's release of this project and
//                                             branch is the live release
//     "state": "open",                        "open" (default), "closed", "killed", "not_started"
//     "max_sessions": 10,                     redemptions allowed in all; then "campaign_full"
//     "nda": {"text": "...", "version": "3"},             none when absent or null
//     "privacy_notice": {"text": "...", "version": "1"},  none when absent or null
//     "capture_health": true,                 default false
//     "marks": {"watermark": true, "tester_mark": true, "overlay": false},
//                                             answered by redeem as given; left out when absent
//     "age": {"min_age": 16, "parental_consent": false},
//                                             answered by redeem as {"min_age", "events_only",
//                                             "parental_consent"}, events_only true when the
//                                             redeem carried "age_ok": false; left out when absent
//     "codes": ["SKYH-ARBR-0001-AAAA",        a fresh single-use code, or an object:
//               {"code": "SKYH-ARBR-0002-AAAA", "state": "used"},
//               {"code": "SKYH-ARBR-0003-AAAA", "state": "rate_limited", "retry_after": "120"}]
//   }]}
//
// Code states: "fresh" (default), "used", "revoked", "expired", and three that script a refusal
// the launcher's own requests never provoke: "wrong_campaign", "session_taken", "rate_limited"
// ("retry_after": the header's value, a string sent verbatim or a number; default "30"). A code
// is unique across the file. A fresh code becomes "used" when redeemed. Codes match as testers
// type them: white space, "-" and ASCII case are ignored ("skyh arbr 0001 aaaa" is the first).
//
// ---------------------------------------------------------------------------------------------
// Broker calls (as the launcher sends them; refusals are the broker's envelope
// {"error": {"code", "message", "reason"}} with "reason" null unless told below):
//
//   POST /v1/nda-lookup {"code"}     -> {"campaign_id", "campaign_name", "nda", "privacy_notice"}
//                                       nothing is spent
//   POST /v1/redeem {"code", "session_id", ["campaign_id"], ["age_ok"]}
//       -> {"campaign_id", "session_id", "upload_token", "expires_utc", "object_prefix",
//           ["age"], ["marks"], "capture_health", "limits"}; the code is spent
//   refusals of both, checked in this order:
//       404 code_invalid         unknown code
//       429 rate_limited         a "rate_limited" code; "retry-after" header from the file
//       409 code_used / 410 code_revoked / 410 code_expired    by the code's state
//       409 code_wrong_campaign  a "wrong_campaign" code, or a redeem naming another campaign
//       403 campaign_closed      campaign not open; reason "campaign_killed" or
//                                "campaign_not_started" for those states
//       409 campaign_full        max_sessions redemptions made
//       409 upload_invalid       (redeem) a "session_taken" code, or a session id already
//                                registered by another redemption
//       400 bad_request          a body that is not the object above
//
//   Build calls carry "authorization: Bearer <upload_token>"; no or an unknown ticket: 401
//   unauthorized; campaign not open: 403 campaign_closed (reason as above).
//   GET  /v1/builds/nda               -> {"project_id", "branch", "campaign_name", "nda",
//                                         "privacy_notice"} (the current texts)
//   POST /v1/builds/nda-accept {"sha256"}  -> {"accepted": true}; 409 nda_changed when the hash
//                                             is not that of the current NDA (or there is none)
//   POST /v1/builds/privacy-notice-shown {"sha256"}
//                                      -> {"recorded": true}, or false when this ticket already
//                                         recorded that text; 409 notice_changed when the hash
//                                         is not that of the current notice (or there is none)
//   POST /v1/builds/read {}                      -> {"release": <live release or null>}
//                        {"want_manifest": true} -> also {"manifest": {"url"}} (null, no release)
//                        {"chunk_hashes": [...]} -> also {"chunks": {hash: {"url"}}}, in the
//                                                   asked order, for hashes the store holds
//       403 privacy_notice_not_shown  the campaign has a notice and this ticket has not
//                                     recorded its current text
//       403 nda_not_accepted          the same for the current NDA
//       400 bad_request               not an object, a hash that is not a string, over 200 hashes
//
//   Objects: GET /objects/chunks/<hash> and /objects/manifests/<hash> with the query
//   "expires=<unix ms>&signature=<hex HMAC-SHA-256>" (the key is random, made per run). An
//   expired, altered or unsigned URL: 403. A missing object: 404. The body is the store's file.
//
// ---------------------------------------------------------------------------------------------
// Control calls (fixture only; POST with "content-type: application/json" so that no web page
// can reach them with a plain form post; answers JSON, failures 400/404 with the envelope):
//
//   /fixture/publish  {"campaign", "source": DIR, "seed": HEX64, "build_id", "seq",
//                      ["kid" = "studio-key"], ["chunk_size" = 1 MiB]}
//       publishes the folder into the store for the campaign's project and branch; it becomes
//       the live release -> {"release"}
//   /fixture/release  {"campaign", "release": <any JSON or null>}
//       answers exactly this value as the campaign's live release from now on (a broken or
//       unsigned release, or none live); a later publish ends it -> {}
//   /fixture/texts    {"campaign", ["nda": {...} or null], ["privacy_notice": {...} or null]}
//       replaces the texts named -> {}
//   /fixture/close    {"campaign", ["state" = "closed"]}  any campaign state, "open" reopens -> {}
//   /fixture/fail-objects {"count", "status", ["kind": "chunks" or "manifests"]}
//       the next `count` object fetches with a valid URL (of that kind) answer `status` -> {}
//   /fixture/fail-calls {"path", "count", "status", ["body"], ["retry_after"]}
//       the next `count` requests to that broker path answer `status` with that raw body
//       (default: an envelope "fixture_failure") and the header when given -> {}
//   /fixture/url-lifetime {"ms", ["count"]}
//       URLs signed from now on expire `ms` after signing (may be 0 or negative: already
//       expired); with `count`, only the next `count` URLs, then the default of 15 minutes -> {}
//   /fixture/object-delay {"ms"}   every object fetch waits this long before answering -> {}
//   /fixture/state (GET or POST)   the broker's state:
//       {"codes": {code: {"campaign", "state", "session_id" or null}},
//        "tickets": {upload_token: {"code", "campaign", "session_id",
//                                   "nda_accepted": [sha256...], "notices_shown": [sha256...]}},
//        "objects": {"chunks/<hash>": {"requests": n, "served": n}, ...},
//        "calls": {path: n}}
//
// Threads: every method may be called from any thread; the server's handlers run on its own
// threads and share one lock, never held while a handler waits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json_record.h"

namespace kavro::test_support {

struct FixtureBrokerOptions {
  // The campaign file's text; when empty, `campaigns_file` is read.
  std::string campaigns_json{};
  std::filesystem::path campaigns_file{};
  std::filesystem::path store_dir{};
  // 0: a free port.
  std::uint16_t port = 0;
};

class FixtureBroker {
 public:
  // Loads the campaigns and listens on 127.0.0.1; answers once the server accepts requests.
  // Errors are texts (an unreadable or malformed campaign file, a port in use).
  [[nodiscard]] static std::expected<std::unique_ptr<FixtureBroker>, std::string> start(
      FixtureBrokerOptions options);

  ~FixtureBroker();
  FixtureBroker(const FixtureBroker&) = delete;
  FixtureBroker& operator=(const FixtureBroker&) = delete;

  // Stops serving; waiting object fetches end at once. Safe to call twice.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;

  // A control call in process: the same effect and answer as POST /fixture/<name> with the
  // body; the failure is the envelope's message.
  [[nodiscard]] std::expected<json::Value, std::string> control(std::string_view name,
                                                                const json::Value& body);

  // Shorthands for the control calls above.
  [[nodiscard]] std::expected<void, std::string> close_campaign(std::string_view campaign,
                                                                std::string_view state = "closed");
  [[nodiscard]] std::expected<void, std::string> fail_next_objects(int count, int status);
  [[nodiscard]] std::expected<void, std::string> set_url_lifetime(
      std::int64_t ms, std::optional<int> count = std::nullopt);
  [[nodiscard]] std::expected<void, std::string> set_object_delay(std::int64_t ms);
  json::Value state() const;

  struct Impl;

 private:
  explicit FixtureBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::test_support
