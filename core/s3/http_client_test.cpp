/*
 * Exercises the HTTP client against local servers, checking both what it returns and what goes
 * over the wire. A typical test registers a reply under a path, builds a request with `request`,
 * passes it to `send` or `get_streaming`, then compares the answer, the collected pieces or the
 * error text. Failures are compared as text through `error_text`, so the exact wording is part of
 * what is fixed here. Time-out tests pair a short client limit with a longer server pause, and
 * some also bound the elapsed time to show that the limit ended the call, not the server.
 */
#include "core/s3/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/text.h"
#include "core/s3/error_text.h"
#include "tests/support/loopback_server.h"

namespace kavro::s3 {
namespace {

using namespace std::chrono_literals;
using kavro::test_support::LoopbackServer;
using kavro::test_support::RawServer;
using kavro::test_support::Reply;
using kavro::test_support::SilentServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The first value limits connecting and the second limits a blocked request-body write. The stall
// for answer bodies is not set here but in the request.
HttpClient test_client(std::chrono::milliseconds connect = 2s,
                       std::chrono::milliseconds stall = 2s) {
  return new_http_client("KavroTest/1.0", connect, stall);
}

// Leaves headers, body and `stall` unset. Both receive limits are well under the 60 s defaults, so
// an exchange that hangs fails the test sooner; tests about time-outs lower them further.
HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.recv_response_timeout = 5s;
  r.recv_body_timeout = 10s;
  return r;
}

// Success gives the marker "(no error)" instead of an empty string, so comparing against an
// expected error text fails readably when the call unexpectedly succeeds.
std::string error_text(const std::expected<HttpResponse, HttpError>& result) {
  return result ? std::string("(no error)") : result.error().text();
}

// Collects what get_streaming hands on, optionally failing on a given piece.
struct Collector {
  std::string bytes{};
  std::vector<std::size_t> pieces{};
  std::optional<std::size_t> fail_on{};  // 1-based

  // The returned function holds a pointer to this Collector, so the Collector must stay alive and
  // in place until `get_streaming` returns.
  BodySink sink() {
    return [this](std::span<const std::byte> piece) -> std::expected<void, IoError> {
      // The size is recorded before the failure check, so a refused piece still counts in `pieces`
      // but adds nothing to `bytes`. With `fail_on` = 2 the second call leaves two sizes and only
      // the first piece's bytes.
      pieces.push_back(piece.size());
      if (fail_on && pieces.size() == *fail_on) {
        return std::unexpected(IoError::custom(IoKind::kStorageFull, "disk full"));
      }
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
  }
};

// GoogleTest builds a new fixture for each test, so the recorded requests, the registered replies
// and the connection pool all start out empty. Counts of requests or connections therefore belong
// to one test alone.
class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer server;
  HttpClient client = test_client();
};

TEST_F(HttpClientTest, GetAnswersStatusHeadersAndTextAndSendsOnlyItsOwnHeaders) {
  server.reply("/hello", {.status = 200, .headers = {{"X-Thing", "a b"}}, .body = "hi there"});
  auto r = send(client, with_header(request("GET", server.url("/hello")), "X-Mine", "1"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(header(*r, "x-thing"), "a b");
  for (const auto& [name, value] : r->headers) EXPECT_EQ(name, text::ascii_lowercase(name));

  // Index 0 is the GET, the first request this server has seen. The absent headers checked below
  // show that the client adds no defaults of its own beyond the user agent.
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("user-agent"), "KavroTest/1.0");
  EXPECT_EQ(sent.header("x-mine"), "1");
  EXPECT_FALSE(sent.header("accept"));
  EXPECT_FALSE(sent.header("expect"));
  EXPECT_FALSE(sent.header("content-length"));

  // A HEAD answer announces a body that never comes; the exchange must not wait for it.
  auto head = send(client, request("HEAD", server.url("/hello")));
  ASSERT_TRUE(head) << error_text(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpClientTest, RequestBodiesAndTheirLength) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_length;
  };
  // The third field is the expected Content-Length, where an empty optional means that the header
  // must be missing. POST and PUT without a body must announce 0, while GET and DELETE must
  // announce nothing. The last case sends 3 << 20 = 3,145,728 bytes, a body far larger than the
  // others.
  const Case cases[] = {
      {"POST", std::nullopt, "0"},
      {"PUT", std::nullopt, "0"},
      {"GET", std::nullopt, {}},
      {"DELETE", std::nullopt, {}},
      {"POST", "{\"a\":1}", "7"},
      {"PATCH", "xyz", "3"},
      {"POST", std::string(3 << 20, 'b'), std::to_string(3 << 20)},
  };
  // The answer repeats the method and the number of body bytes that arrived, so the received size
  // is checked separately from the announced Content-Length.
  server.handle("/echo", [](const kavro::test_support::RecordedRequest& r) {
    return Reply{.body = r.method + " " + std::to_string(r.body.size())};
  });
  for (const auto& c : cases) {
    auto req = request(c.method, server.url("/echo"));
    req.body = c.body;
    auto r = send(client, req);
    ASSERT_TRUE(r) << c.method << ": " << error_text(r);
    std::size_t size = c.body ? c.body->size() : 0;
    EXPECT_EQ(r->body, c.method + " " + std::to_string(size));
    auto sent = server.requests().back();
    EXPECT_EQ(sent.header("content-length"), c.content_length) << c.method;
    EXPECT_FALSE(sent.header("content-type")) << c.method;
    EXPECT_FALSE(sent.header("expect")) << c.method;
  }
}

TEST_F(HttpClientTest, StatusesOutsideSuccessAreAnswers) {
  server.reply("/missing", {.status = 404, .headers = {{"Retry-After", "5"}}, .body = "nope"});
  auto sent = send(client, request("GET", server.url("/missing")));
  ASSERT_TRUE(sent) << error_text(sent);
  EXPECT_EQ(sent->status, 404);
  EXPECT_EQ(sent->body, "nope");
  EXPECT_EQ(header(*sent, "RETRY-AFTER"), "5");

  server.reply("/denied", {.status = 403, .body = "<Error>AccessDenied</Error>"});
  Collector collected;
  auto streamed = get_streaming(client, request("GET", server.url("/denied")), collected.sink());
  ASSERT_TRUE(streamed) << error_text(streamed);
  EXPECT_EQ(streamed->status, 403);
  EXPECT_EQ(streamed->body, "<Error>AccessDenied</Error>");
  // A body with a status outside 2xx must come back in the response and bypass the sink, or an
  // error document could end up in the caller's output.
  EXPECT_TRUE(collected.pieces.empty());
}

TEST_F(HttpClientTest, StreamingEmptyBodyNeverCallsTheSink) {
  server.reply("/empty", {.status = 204, .headers = {{"ETag", "\"e\""}}});
  Collector collected;
  auto r = get_streaming(client, request("GET", server.url("/empty")), collected.sink());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(header(*r, "etag"), "\"e\"");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(collected.pieces.empty());
}

TEST_F(HttpClientTest, StreamingPassesALargeBodyInFullInBoundedPieces) {
  // 7 << 20 is exactly 28 pieces of `kStreamPiece` bytes; the extra 12,345 make the total
  // 7,352,377, so the body cannot end on a full-piece boundary and a lost tail would show.
  const std::uint64_t size = (7u << 20) + 12'345;
  server.reply("/big", {.body_size = size});
  Collector collected;
  auto r = get_streaming(client, request("GET", server.url("/big")), collected.sink());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  ASSERT_EQ(collected.bytes.size(), size);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(collected.bytes == kavro::test_support::pattern_bytes(0, size));
  for (auto n : collected.pieces) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kStreamPiece);
  }
}

TEST_F(HttpClientTest, SinkFailureEndsTheCallAtOnce) {
  server.reply("/big", {.body_size = 64u << 20});
  Collector collected{.fail_on = 2};
  auto r = get_streaming(client, request("GET", server.url("/big")), collected.sink());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_sink());
  EXPECT_EQ(std::get<HttpError::Sink>(r.error().value).error.kind, IoKind::kStorageFull);
  EXPECT_EQ(r.error().text(), "writing: disk full");
  // No piece may follow the refused one, although most of the 64 MiB body is still outstanding at
  // that point.
  EXPECT_EQ(collected.pieces.size(), 2u);
}

TEST_F(HttpClientTest, TextBodiesAreLimitedAndMustBeUtf8) {
  struct Case {
    std::string name;
    Reply reply;
    bool streaming;
    std::string error;  // empty: succeeds
  };
  // The limit is inclusive: 1,048,576 bytes pass and one more fails. The streamed cases use 404
  // and 500 because only answers outside 2xx are read as text there. In the last body, 0xC3 opens
  // a two-byte UTF-8 sequence but "(" cannot continue it.
  const Case cases[] = {
      {"exactly the limit", {.body = std::string(kMaxTextBody, 'a')}, false, ""},
      {"one byte over", {.body = std::string(kMaxTextBody + 1, 'a')}, false, "response too large"},
      {"over, streamed 404",
       {.status = 404, .body = std::string(2 * kMaxTextBody, 'a')},
       true,
       "response too large"},
      {"not UTF-8", {.body = "ok \xff\xfe"}, false, "i/o: invalid data"},
      {"not UTF-8, streamed 500", {.status = 500, .body = "\xc3("}, true, "i/o: invalid data"},
  };
  for (const auto& c : cases) {
    server.reply("/t", c.reply);
    Collector collected;
    auto req = request("GET", server.url("/t"));
    auto r = c.streaming ? get_streaming(client, req, collected.sink()) : send(client, req);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
}

TEST(HttpClientHeaders, NamesLowerCasedValuesLossyAndGroupedAtFirstPlace) {
  RawServer raw(
      "HTTP/1.1 200 OK\r\n"
      "X-A: 1\r\n"
      "Set-Cookie: a=1\r\n"
      "X-B:   2  \r\n"
      "set-cookie: b=2\r\n"
      "X-Bad: \xff ok\r\n"
      "SET-COOKIE: c=3\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "hi");
  auto r = send(test_client(), request("GET", raw.url("/")));
  ASSERT_TRUE(r) << error_text(r);
  // The three cookie lines, spelled in three ways and scattered in the answer, gather at the place
  // of the first one and keep their own order. Spaces around the value of X-B are trimmed, and the
  // lone 0xFF byte turns into U+FFFD instead of failing the exchange.
  const HeaderList want = {{"x-a", "1"},           {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                           {"set-cookie", "c=3"},  {"x-b", "2"},          {"x-bad", "\uFFFD ok"},
                           {"content-length", "2"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_EQ(r->body, "hi");
}

// A line of carriage returns only ends the head, as an empty line does.
TEST(HttpClientHeaders, ALineOfOnlyCarriageReturnsEndsTheHead) {
  // These heads carry no Content-Length, so the body runs until the connection closes. Had the odd
  // line not ended the head, "hi" would not come back as the body.
  for (const char* end : {"\r\r\n", "\r\r\r\r\n"}) {
    RawServer raw(std::string("HTTP/1.1 200 OK\r\nX-A: 1\r\n") + end + "hi");
    auto r = send(test_client(), request("GET", raw.url("/")));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->headers, (HeaderList{{"x-a", "1"}}));
    EXPECT_EQ(r->body, "hi");
  }
}

TEST(HttpClientHeaders, LookupIgnoresAsciiCaseButNeverLength) {
  HttpResponse r{.status = 503, .headers = {{"retry-after", "7"}, {"x-\xc3\xa9", "e"}}};
  EXPECT_EQ(header(r, "Retry-After"), "7");
  EXPECT_EQ(header(r, "RETRY-AFTER"), "7");
  EXPECT_FALSE(header(r, "retry-afte"));
  EXPECT_FALSE(header(r, "retry-after "));
  EXPECT_EQ(header(r, "X-\xc3\xa9"), "e");
  // The two names are é and É in UTF-8, whose last bytes 0xA9 and 0x89 differ only in bit 0x20,
  // the same bit that separates ASCII cases. Folding that bit without checking for a letter would
  // wrongly match them.
  EXPECT_FALSE(header(r, "X-\xc3\x89"));  // bytes outside A-Z and a-z compare exactly
}

TEST_F(HttpClientTest, AnswerHeadAndBodyTimeOutsHaveTheirPhaseTexts) {
  server.reply("/slow-head", {.body = "late", .head_delay = 3s});
  auto slow_head = request("GET", server.url("/slow-head"));
  slow_head.recv_response_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(send(client, slow_head)), "no answer in time after the last byte");
  // The server holds its head back for 3 s, so returning within 2 s shows that the 200 ms limit
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The server pauses for 3 s after 1,000 bytes, ten times the 300 ms allowed for the body. No
  // `stall` is set, so the whole-body limit must end both calls.
  server.reply("/slow-body", {.body_size = 1 << 20, .pause_after = 1000, .pause_for = 3s});
  auto slow_body = request("GET", server.url("/slow-body"));
  slow_body.recv_body_timeout = 300ms;
  EXPECT_EQ(error_text(send(client, slow_body)), "timed out (RecvBody)");
  Collector collected;
  EXPECT_EQ(error_text(get_streaming(client, slow_body, collected.sink())), "timed out (RecvBody)");
}

TEST_F(HttpClientTest, StreamingStallIsPerCallAndNeverReachesSend) {
  server.reply("/pause", {.body_size = 1 << 20, .pause_after = 100'000, .pause_for = 3s});
  server.reply("/short-pause",
               {.body = std::string(500'000, 's'), .pause_after = 100'000, .pause_for = 400ms});
  auto stalled = request("GET", server.url("/pause"));
  stalled.stall = 200ms;
  Collector first;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(get_streaming(client, stalled, first.sink())), "timed out (RecvBody)");
  // A stall and an overrun of the whole-body limit give the same text, so the elapsed time tells
  // them apart: the body limit is still 10 s here, and the server's pause alone lasts 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The same thread, right after a streaming call with a short stall: send has none.
  auto pausing = request("GET", server.url("/short-pause"));
  // The server's 400 ms pause is four times this value, so the call below would fail if `send`
  // honoured it.
  pausing.stall = 100ms;  // not looked at by send
  auto r = send(client, pausing);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->body.size(), 500'000u);

  auto patient = request("GET", server.url("/short-pause"));
  // Longer than the 400 ms pause, so the same reply that would trip a 100 ms stall now streams in
  // full.
  patient.stall = 2s;
  Collector all;
  auto streamed = get_streaming(client, patient, all.sink());
  ASSERT_TRUE(streamed) << error_text(streamed);
  EXPECT_EQ(all.bytes.size(), 500'000u);
}

TEST(HttpClientTimeOuts, TlsHandshakeThatNeverCompletesIsAConnectTimeOut) {
  SilentServer silent;
  // The 300 ms connect limit has to cover the TLS handshake as well as the TCP connection, because
  // this server never answers the handshake.
  auto client = test_client(300ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(send(client, request("GET", silent.url("https")))), "timed out (Connect)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpClientTimeOuts, RequestBodyNobodyTakesIsStalled) {
  SilentServer silent;
  auto client = test_client(2s, 300ms);
  auto req = request("POST", silent.url("http", "/upload"));
  // 64 MiB is meant to exceed what the socket buffers on both sides can absorb. Since the peer
  // reads nothing, the write blocks and the client's 300 ms stall applies; a small body could be
  // written in full and the call would then wait for an answer instead.
  req.body = std::string(64u << 20, 'u');
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(send(client, req)), "the network took none of the body in time (stalled)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpClientFailures, RequestsThatCannotBeMadeOrSent) {
  LoopbackServer server;
  auto client = test_client();
  struct Case {
    std::string name;
    HttpRequest request;
    ::testing::Matcher<std::string> error;
  };
  // Cases use Eq where the full text is fixed and StartsWith where only the prefix is, leaving the
  // detail after it free to change.
  const Case cases[] = {
      {"bad method", request("GE T", server.url()), ::testing::Eq("bad method GE T")},
      {"empty method", request("", server.url()), ::testing::Eq("bad method ")},
      {"not a URL", request("GET", "not a url at all"), StartsWith("building the request: ")},
      {"no scheme", request("GET", "127.0.0.1/x"),
       ::testing::Eq("building the request: relative URL without a base")},
      {"other scheme", request("GET", "ftp://127.0.0.1/x"), StartsWith("building the request: ")},
      {"header injection", with_header(request("GET", server.url()), "X-A", "1\r\nX-B: 2"),
       StartsWith("building the request: ")},
      {"bad header name", with_header(request("GET", server.url()), "X A", "1"),
       StartsWith("building the request: ")},
      {"refused port",
       request("GET",
               "http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port()) + "/"),
       ::testing::Eq("connection failed")},
      // A label over 63 bytes fails inside the resolver library, so no query leaves the machine.
      {"unknown host", request("GET", "http://" + std::string(64, 'k') + ".invalid/"),
       ::testing::Eq("host not found")},
  };
  for (const auto& c : cases) {
    auto r = send(client, c.request);
    EXPECT_THAT(error_text(r), c.error) << c.name;
    EXPECT_THAT(error_text(r), Not(HasSubstr("http"))) << c.name;
  }
  // The malformed methods and headers were aimed at this server, so an empty record shows that
  // those requests were rejected before being sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientFailures, SelfSignedServerIsRefusedAsTls) {
  // The server presents a certificate that no trusted authority has signed, so the exchange must
  // end in the handshake and the body must never be returned.
  LoopbackServer server(LoopbackServer::Options{.tls = true});
  server.reply("/", {.body = "secret"});
  auto r = send(test_client(), request("GET", server.url("/")));
  EXPECT_THAT(error_text(r), StartsWith("tls: "));
  EXPECT_THAT(error_text(r), Not(HasSubstr("http")));
}

TEST_F(HttpClientTest, ConnectionClosedMidBody) {
  // Both replies announce more than they deliver: 1 MiB of 4 MiB here, and 5,000 of 100,000 bytes
  // below. A shortened body has to be an error, not a short success.
  server.reply("/cut", {.body_size = 4 << 20, .close_after = 1 << 20});
  server.reply("/cut-small", {.body_size = 100'000, .close_after = 5'000});
  EXPECT_EQ(error_text(send(client, request("GET", server.url("/cut-small")))),
            "i/o: unexpected end of file");
  Collector collected;
  auto r = get_streaming(client, request("GET", server.url("/cut")), collected.sink());
  EXPECT_THAT(error_text(r), StartsWith("i/o: "));
  EXPECT_THAT(error_text(r), Not(HasSubstr("http")));
  // Only an upper bound, because the test does not require that all bytes sent before the cut
  // reach the sink.
  EXPECT_LE(collected.bytes.size(), 1u << 20);
}

TEST(HttpErrorText, FacilityDescriptionsAreCutBeforeTheirUrl) {
  struct Case {
    std::string description;
    std::string exact;
    std::string any_case;
  };
  // The third case separates the two functions: the exact one skips "HTTP/0.9" and cuts at the
  // lower-case "http", while the other cuts at the first spelling in either case. Both also drop
  // white space left at the end, and a text that starts with the URL becomes empty.
  const Case cases[] = {
      {"Failed to fetch https://bucket/x?sig=1", "Failed to fetch", "Failed to fetch"},
      {"no url here ", "no url here", "no url here"},
      {"Received HTTP/0.9 then http://x", "Received HTTP/0.9 then", "Received"},
      {"http://at-start", "", ""},
      {"tail\t\n http", "tail", "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_before_http(c.description), c.exact) << c.description;
    EXPECT_EQ(cut_before_http_any_case(c.description), c.any_case) << c.description;
  }
}

TEST_F(HttpClientTest, CopiesShareOneConnectionPool) {
  server.reply("/small", {.body = "x"});
  HttpClient copy = client;
  for (int i = 0; i < 10; ++i) {
    // The calls run one after another and alternate between the two clients. A single connection
    // is enough only if each exchange returns it to the pool that both share.
    ASSERT_TRUE(send(i % 2 == 0 ? client : copy, request("GET", server.url("/small"))));
  }
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, ConcurrentStreamsKeepTheirOwnStalls) {
  // The 1.5 s pause lies between the short stalls (150 and 200 ms) and the long ones (5 s), so the
  // outcome depends solely on which stall a call applies.
  server.reply("/pause", {.body_size = 1 << 20, .pause_after = 200'000, .pause_for = 1500ms});
  server.reply("/text", {.body = "plain", .head_delay = 300ms});
  struct Outcome {
    std::chrono::milliseconds stall;
    std::string error;
    std::size_t bytes = 0;
  };
  // The vector is filled before the first thread starts and must not grow afterwards, since the
  // threads keep pointers to its elements.
  std::vector<Outcome> outcomes = {{150ms, {}, 0}, {5s, {}, 0}, {200ms, {}, 0}, {5s, {}, 0}};
  std::string text_result;
  std::vector<std::thread> threads;
  for (auto& o : outcomes) {
    // Each thread writes only to its own Outcome, so no lock is needed. They all share one client,
    // which is what could let one call's stall affect another.
    threads.emplace_back([&, stall = o.stall, out = &o] {
      auto req = request("GET", server.url("/pause"));
      req.stall = stall;
      Collector collected;
      auto r = get_streaming(client, req, collected.sink());
      out->error = r ? "" : r.error().text();
      out->bytes = collected.bytes.size();
    });
  }
  // This `send` runs beside the streams, and its 300 ms head delay outlasts both short stalls, so
  // it would be exposed to a stall leaking over from another thread.
  threads.emplace_back([&] {
    auto r = send(client, request("GET", server.url("/text")));
    text_result = r ? r->body : r.error().text();
  });
  // Joining first makes the threads' writes visible here and keeps the locals they refer to alive
  // until the threads are done.
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) {
    if (o.stall < 1s) {
      EXPECT_EQ(o.error, "timed out (RecvBody)") << o.stall.count();
    } else {
      EXPECT_EQ(o.error, "") << o.stall.count();
      // A long stall must deliver the full 1 MiB, including what follows the pause, and not merely
      // end without an error.
      EXPECT_EQ(o.bytes, 1u << 20);
    }
  }
  EXPECT_EQ(text_result, "plain");
}

}  // namespace
}  // namespace kavro::s3
