// The one request helper of the broker's build side: every call made on behalf of a redemption
// goes through it, with the redemption's upload ticket as Bearer credential. Failures are plain
// texts whose forms other code matches on: "could not reach" marks a missing connection, and a
// refusal quotes the broker's body after " answered <status> ", where its own error words
// ("campaign_closed", "privacy_notice_not_shown") travel. The ticket never appears in a text.
//
// Holds no state and blocks the calling thread until the answer or a time-out; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/common/json_record.h"
#include "core/s3/http_client.h"

namespace kavro::broker {

// One request to base URL (trailing slashes removed) + `path`, with the headers "accept",
// "kavro-client-features" and "authorization" in that order; unless the method is exactly
// "GET", "content-type" follows and `body` (compact JSON) is sent. A "GET" sends no body,
// whatever `body` holds. Answers the parsed 2xx body of any JSON kind, or one of:
//   "could not reach {base}{path}: {transport error}"
//   "{base}{path} answered {status} ({body})"
//   "{path}'s answer wasn't valid JSON: {reader's error}"
// with the base URL as configured; the reader's error is cut before any "http" in it.
[[nodiscard]] std::expected<json::Value, std::string> request_json(
    const s3::HttpClient& client, std::string_view base_url, std::string_view ticket,
    std::string_view method, std::string_view path, const json::Value& body);

}  // namespace kavro::broker
