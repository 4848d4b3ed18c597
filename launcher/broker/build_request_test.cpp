#include "launcher/broker/build_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/common/text.h"
#include "launcher/broker/code_calls.h"
#include "tests/support/loopback_server.h"

namespace kavro::broker {
namespace {

using kavro::testing::closed_port;
using kavro::testing::LoopbackServer;
using kavro::testing::RecordedRequest;
using kavro::testing::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kTicket = "upload-ticket-0123456789";

// Takes one connection on 127.0.0.1, keeps the request exactly as it came (the test servers'
// library sorts header names, which would hide the order), answers `answer` and closes.
class RequestRecorder {
 public:
  explicit RequestRecorder(std::string_view body)
      : answer_(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body.size(), body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RequestRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string request_line() const { return received_.substr(0, received_.find("\r\n")); }
  // The request head's lines after the request line, and the body; valid once answered.
  std::vector<std::string> header_lines() const {
    std::vector<std::string> lines;
    const std::string head = received_.substr(0, received_.find("\r\n\r\n"));
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      lines.push_back(head.substr(at + 2, next == std::string::npos ? next : next - at - 2));
      at = next;
    }
    return lines;
  }
  std::string body() const { return received_.substr(received_.find("\r\n\r\n") + 4); }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    std::size_t expected_total = std::string::npos;
    while (received_.size() < expected_total) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = received_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      const std::string lower = text::ascii_lowercase(received_.substr(0, end));
      if (const std::size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 18));
      }
      expected_total = end + 4 + length;
    }
    ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

// The header lines this client chose, in the order they were sent.
std::vector<std::string> own_headers(const RequestRecorder& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.header_lines()) {
    const std::string name = text::ascii_lowercase(line.substr(0, line.find(':')));
    if (name != "host" && name != "user-agent" && name != "content-length") out.push_back(line);
  }
  return out;
}

json::Value object(std::string_view text) {
  return json::parse_text(text).value();
}

TEST(RequestJson, GetSendsThreeHeadersAndNoBody) {
  RequestRecorder server("[1,\"two\"]");
  // Every trailing slash goes from the URL; the body value is not sent with a GET.
  auto answer = request_json(new_broker_client(), server.url("//"), kTicket, "GET",
                             "/v1/builds/nda", object(R"({"ignored":true})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, object("[1,\"two\"]"));
  EXPECT_EQ(server.request_line(), "GET /v1/builds/nda HTTP/1.1");
  EXPECT_THAT(own_headers(server),
              ElementsAre("accept: application/json", "kavro-client-features: privacy-notice",
                          fmt::format("authorization: Bearer {}", kTicket)));
  EXPECT_THAT(server.header_lines(), Not(Contains(StartsWith("Content-Length"))));
  EXPECT_EQ(server.body(), "");
}

TEST(RequestJson, PostSendsFourHeadersContentTypeLast) {
  RequestRecorder server("{}");
  auto answer = request_json(new_broker_client(), server.url("/base/"), kTicket, "POST",
                             "/v1/builds/read", object(R"({"b":1,"a":"\u00e4"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server.request_line(), "POST /base/v1/builds/read HTTP/1.1");
  EXPECT_THAT(own_headers(server),
              ElementsAre("accept: application/json", "kavro-client-features: privacy-notice",
                          fmt::format("authorization: Bearer {}", kTicket),
                          "content-type: application/json"));
  EXPECT_EQ(server.body(), "{\"b\":1,\"a\":\"\u00e4\"}");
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
  EXPECT_EQ(not_found.error(), base + "/v1/builds/nda answered 404 (nope)");

  auto conflict = request_json(client, base, kTicket, "POST", "/v1/builds/privacy-notice-shown",
                               object(R"({"sha256":"x"})"));
  ASSERT_FALSE(conflict);
  EXPECT_THAT(conflict.error(), HasSubstr(" answered 409 "));

  auto html = request_json(client, base, kTicket, "POST", "/v1/builds/read", {});
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error(), StartsWith("/v1/builds/read's answer wasn't valid JSON: "));
  EXPECT_THAT(html.error(), Not(HasSubstr("127.0.0.1")));

  auto cut = request_json(client, server.url("/cut"), kTicket, "POST", "/v1/builds/read", {});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), StartsWith("/v1/builds/read's answer wasn't valid JSON: "));
  EXPECT_THAT(cut.error(), Not(HasSubstr("cdn.example")));
  EXPECT_THAT(cut.error(), Not(HasSubstr("X-Sig")));

  const std::string closed = fmt::format("http://127.0.0.1:{}/", closed_port());
  auto unreachable = request_json(client, closed, kTicket, "GET", "/v1/builds/nda", {});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "could not reach " + closed + "/v1/builds/nda: connection failed");
}

TEST(RequestJson, RefusalBodyNeverShowsTheTicket) {
  LoopbackServer server;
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
