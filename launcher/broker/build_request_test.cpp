/*
 * Checks request_json from both ends of the connection: what goes over the wire and which text
 * comes back on failure. A RawServer keeps the request's bytes, and the small parsers below split
 * them into request line, headers and body, so header order can be compared exactly. A
 * LoopbackServer serves prepared refusals and broken answers by path for the error texts. Other
 * code matches on parts of those texts, so the tests pin their wording as well as the absence of
 * the ticket and of URLs from an answer.
 */
#include "launcher/broker/build_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/text.h"
#include "launcher/broker/code_calls.h"
#include "tests/support/loopback_server.h"

namespace kavro::broker {
namespace {

using kavro::test_support::closed_port;
using kavro::test_support::LoopbackServer;
using kavro::test_support::RawServer;
using kavro::test_support::RecordedRequest;
using kavro::test_support::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// At 24 characters it is well above the 8 below which request_json leaves a ticket unredacted.
constexpr std::string_view kTicket = "upload-ticket-0123456789";

// A 200 answer with a JSON body, for a RawServer that keeps the request exactly as it came.
std::string json_answer(std::string_view body) {
  // The length counts bytes, as HTTP requires, so a body with non-ASCII characters is still framed
  // correctly.
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

std::string request_line(const RawServer& server) {
  const std::string received = server.last_request();
  return received.substr(0, received.find("\r\n"));
}

// The request head's lines after the request line.
std::vector<std::string> header_lines(const RawServer& server) {
  const std::string received = server.last_request();
  // Cutting at the blank line first keeps line breaks in the body from being taken for headers.
  const std::string head = received.substr(0, received.find("\r\n\r\n"));
  std::vector<std::string> lines;
  // `at` stands on the line break before the next header. In "GET / HTTP/1.1\r\nA: 1\r\nB: 2" it
  // starts at 14 and `next` is 20, so 4 characters from 16 give "A: 1". For the last header `next`
  // is npos, which as a count means the rest of the string and then ends the loop.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    lines.push_back(head.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  return lines;
}

std::string body(const RawServer& server) {
  const std::string received = server.last_request();
  return received.substr(received.find("\r\n\r\n") + 4);
}

// The header lines this client chose, in the order they were sent.
std::vector<std::string> own_headers(const RawServer& server) {
  std::vector<std::string> out;
  for (const std::string& line : header_lines(server)) {
    // Only the comparison uses lower case, because header names are case-insensitive; the returned
    // lines keep the case in which they were sent. The three names left out are added by the HTTP
    // library.
    const std::string name = text::ascii_lowercase(line.substr(0, line.find(':')));
    if (name != "host" && name != "user-agent" && name != "content-length") out.push_back(line);
  }
  return out;
}

json::Value object(std::string_view text) {
  // value() throws on text that doesn't parse, so a mistyped literal fails its test at once.
  return json::parse_text(text).value();
}

TEST(RequestJson, GetSendsThreeHeadersAndNoBody) {
  // An array shows that the answer needn't be an object.
  RawServer server(json_answer("[1,\"two\"]"));
  // Every trailing slash goes from the URL; the body value is not sent with a GET.
  auto answer = request_json(new_broker_client(), server.url("//"), kTicket, "GET",
                             "/v1/builds/nda", object(R"({"ignored":true})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, object("[1,\"two\"]"));
  EXPECT_EQ(request_line(server), "GET /v1/builds/nda HTTP/1.1");
  EXPECT_THAT(own_headers(server),
              ElementsAre("accept: application/json", "kavro-client-features: privacy-notice",
                          fmt::format("authorization: Bearer {}", kTicket)));
  // This looks at the full list, since own_headers drops the length header and would hide it.
  EXPECT_THAT(header_lines(server), Not(Contains(StartsWith("Content-Length"))));
  EXPECT_EQ(body(server), "");
}

TEST(RequestJson, PostSendsFourHeadersContentTypeLast) {
  RawServer server(json_answer("{}"));
  auto answer = request_json(new_broker_client(), server.url("/base/"), kTicket, "POST",
                             "/v1/builds/read", object(R"({"b":1,"a":"\u00e4"})"));
  ASSERT_TRUE(answer) << answer.error();
  // Only the slash at the end of "/base/" is removed; the path inside the base URL stays in front
  // of the request path.
  EXPECT_EQ(request_line(server), "POST /base/v1/builds/read HTTP/1.1");
  EXPECT_THAT(own_headers(server),
              ElementsAre("accept: application/json", "kavro-client-features: privacy-notice",
                          fmt::format("authorization: Bearer {}", kTicket),
                          "content-type: application/json"));
  // Members keep their order, b before a, and the JSON escape given above is sent as the UTF-8
  // character itself.
  EXPECT_EQ(body(server), "{\"b\":1,\"a\":\"\u00e4\"}");
}

TEST(RequestJson, FailureTextsKeepTheirForms) {
  LoopbackServer server;
  server.reply("/v1/builds/nda", Reply{.status = 404, .body = "nope"});
  server.reply("/v1/builds/privacy-notice-shown",
               Reply{.status = 409, .body = R"({"error":"privacy_notice_not_current"})"});
  server.reply("/v1/builds/read", Reply{.body = "<html>hello</html>"});
  // Cut short inside a pre-signed URL: the reader's text quotes what it read last.
  server.reply("/cut/v1/builds/read",
               Reply{.body = R"({"chunks":{"c1":{"url":"https://cdn.example/c1?X-Sig=abc)"});
  const auto client = new_broker_client();
  const std::string base = server.url("//");

  auto not_found = request_json(client, base, kTicket, "GET", "/v1/builds/nda", {});
  ASSERT_FALSE(not_found);
  // The request goes out with the trailing slashes removed, but the text quotes the base URL as
  // configured, so three slashes stand before "v1" here.
  EXPECT_EQ(not_found.error(), base + "/v1/builds/nda answered 404 (nope)");

  auto conflict = request_json(client, base, kTicket, "POST", "/v1/builds/privacy-notice-shown",
                               object(R"({"sha256":"x"})"));
  ASSERT_FALSE(conflict);
  // The spaces are part of the form: they keep the status from matching inside a longer number.
  EXPECT_THAT(conflict.error(), HasSubstr(" answered 409 "));

  auto html = request_json(client, base, kTicket, "POST", "/v1/builds/read", {});
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error(), StartsWith("/v1/builds/read's answer wasn't valid JSON: "));
  // This form names only the path, so the server's address must not appear.
  EXPECT_THAT(html.error(), Not(HasSubstr("127.0.0.1")));

  auto cut = request_json(client, server.url("/cut"), kTicket, "POST", "/v1/builds/read", {});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), StartsWith("/v1/builds/read's answer wasn't valid JSON: "));
  // Everything from "http" onwards is cut from the reader's error, which removes the host and the
  // signature together.
  EXPECT_THAT(cut.error(), Not(HasSubstr("cdn.example")));
  EXPECT_THAT(cut.error(), Not(HasSubstr("X-Sig")));

  const std::string closed = fmt::format("http://127.0.0.1:{}/", closed_port());
  auto unreachable = request_json(client, closed, kTicket, "GET", "/v1/builds/nda", {});
  ASSERT_FALSE(unreachable);
  // `closed` already ends in a slash, so the expected text has two before "v1".
  EXPECT_EQ(unreachable.error(), "could not reach " + closed + "/v1/builds/nda: connection failed");
}

TEST(RequestJson, RefusalBodyNeverShowsTheTicket) {
  LoopbackServer server;
  // Echoes the whole credential back, as a careless broker might. Only the ticket is replaced, so
  // "Bearer" and the broker's own error word survive for callers that match on it.
  server.handle("/v1/builds/read", [](const RecordedRequest& r) {
    return Reply{.status = 401,
                 .body = "campaign_closed; bad " + r.header("authorization").value_or("")};
  });
  auto answer =
      request_json(new_broker_client(), server.url(""), kTicket, "POST", "/v1/builds/read", {});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), Not(HasSubstr(kTicket)));
  EXPECT_THAT(answer.error(), HasSubstr(" answered 401 (campaign_closed; bad Bearer [ticket])"));
}

}  // namespace
}  // namespace kavro::broker
