/*
 * Drives a live host over real loopback sockets and checks the answers byte for byte. The fixture
 * starts a host on a free port, runs its event loop on a second thread, and splits the base URL
 * into a port and a token path from which the tests build their requests. Ordinary requests go
 * through an HTTP client; unfinished or oversized ones are written to plain sockets. A call
 * reaches the fixture's handler through the host and is answered there at once or later from the
 * worker pool. The loop thread must be stopped and joined before the fixture is destroyed.
 */
#include "launcher/host/dev_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/common/unique_fd.h"
#include "launcher/host/test_page_assets.h"
#include "launcher/host/worker_pool.h"

namespace kavro::host {
namespace {

// A devhost over the test page with two stand-in commands: "echo" answers its arguments at
// once, "slow_echo" from a worker, and "fail" rejects with a record.
class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<CallHandler> handlers{[this](Call& call) {
      if (call.name == "echo") {
        call.reply->resolve(call.arguments);
      } else if (call.name == "fail") {
        call.reply->reject(Json{{"message", "no"}, {"kind", "io"}});
      } else if (call.name == "slow_echo") {
        // The handler returns before the answer is made, so the call is moved into shared storage
        // that the task's copies keep alive until it has replied.
        auto task = std::make_shared<Call>(std::move(call));
        tasks_.spawn([task] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          task->reply->resolve(task->arguments);
        });
      } else {
        // False leaves the call unclaimed; the host then rejects it as not found, as the "Play"
        // case in InvokeAnswers expects.
        return false;
      }
      return true;
    }};
    // The last option is left out, so the default `request_deadline` of 5 seconds applies; the
    // timeouts in the trickling test are chosen around it.
    auto host = DevHost::start({test_page_assets(), 0, std::move(handlers)});
    // A failure here leaves SetUp with `host_` null and no thread started, which TearDown allows
    // for.
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    // `host_` has to be set before this thread starts, because the thread reads it.
    loop_ = std::thread([this] { host_->run(); });
    const std::string& base = host_->base_url();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:"));
    const auto slash = base.find('/', 7);
    port_ = std::stoi(base.substr(17, slash - 17));
    path_ = base.substr(slash);
  }
  // The stop comes first because run() returns only after it; a thread still joinable at
  // destruction would end the whole test program.
  void TearDown() override {
    if (host_) host_->stop();
    if (loop_.joinable()) loop_.join();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }
  httplib::Result post(const std::string& name, const std::string& body) {
    return client().Post(path_ + "invoke/" + name, body, "application/json");
  }

  // A plain TCP connection to the host, for requests no HTTP client would send.
  UniqueFd connect_raw() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fatal ASSERT macros need a void function, so a failed connect is recorded here and the
    // descriptor is still returned.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With this limit a host that never answers makes recv fail after 20 seconds instead of
    // hanging the test.
    const timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // `n` connections to the host, made at once (so that the listener's short backlog costs one
  // retry round, not one per connection), each established before this returns.
  std::vector<UniqueFd> connect_many(std::size_t n) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<UniqueFd> fds;
    std::vector<pollfd> waits;
    for (std::size_t i = 0; i < n; ++i) {
      // Non-blocking sockets let all the connects start without waiting for one another;
      // EINPROGRESS is then the normal result. The returned sockets stay non-blocking.
      fds.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int made =
          ::connect(fds.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      EXPECT_TRUE(made == 0 || errno == EINPROGRESS) << strerror(errno);
      waits.push_back({fds.back().get(), POLLOUT, 0});
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t open = 0;
    while (open < n && std::chrono::steady_clock::now() < give_up) {
      // The 100 ms limit brings the loop back to check `give_up` even when no socket becomes
      // ready.
      if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
      for (pollfd& wait : waits) {
        if (wait.fd < 0 || wait.revents == 0) continue;
        // A failed connect also makes the socket ready, so only SO_ERROR tells whether it was
        // established.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(wait.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        EXPECT_EQ(error, 0) << strerror(error);
        // poll skips negative descriptors, so this connection is counted once; `fds` still owns
        // the real one.
        wait.fd = -1;
        ++open;
      }
    }
    EXPECT_EQ(open, n) << "connections not established";
    return fds;
  }

  // Declared before `host_` and so destroyed after it, since the handler given to the host uses
  // this pool.
  WorkerPool tasks_;
  std::unique_ptr<DevHost> host_;
  std::thread loop_;
  int port_ = 0;
  std::string path_;
};

TEST_F(DevHostTest, BaseUrlCarriesARandomTokenAndEverythingElseIs404) {
  // A slash, the 32 characters of the token and the closing slash.
  EXPECT_EQ(path_.size(), 1u + 32u + 1u);
  // This second host is never run; only its URL is needed. The paths are compared without the
  // ports, which differ anyway.
  auto other = DevHost::start({test_page_assets(), 0, {}});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->base_url().substr((*other)->base_url().find('/', 7)), path_);

  auto http = client();
  // The paths cover a missing token, a wrong one of the right length, and the right one with an
  // unknown asset.
  for (const std::string& path :
       std::vector<std::string>{"/", "/index.html", "/invoke/echo", "/host-calls",
                                "/00000000000000000000000000000000/", path_ + "missing.js"}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto res = http.Post("/invoke/echo", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(DevHostTest, ServesThePageWithTypeAndPolicy) {
  auto http = client();
  const struct {
    std::string path;
    const char* type;
  } kCases[] = {{path_, "text/html; charset=utf-8"},
                {path_ + "index.html", "text/html; charset=utf-8"},
                {path_ + "assets/test.js", "text/javascript; charset=utf-8"},
                {path_ + "assets/test.css", "text/css; charset=utf-8"}};
  for (const auto& c : kCases) {
    auto res = http.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(
        res->get_header_value("Content-Security-Policy"),
        "default-src 'self' http://127.0.0.1:" + std::to_string(port_) +
            "; connect-src 'self' http://127.0.0.1:" + std::to_string(port_) +
            "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
  }
}

TEST_F(DevHostTest, InvokeAnswers) {
  const struct {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  } kCases[] = {
      {"echo", R"({"text":"h\u00e9","n":[1,2]})", 200, R"({"text":"hé","n":[1,2]})"},
      {"echo", "", 200, "{}"},
      {"slow_echo", R"({"a":1})", 200, R"({"a":1})"},
      {"fail", "{}", 400, R"({"message":"no","kind":"io"})"},
      {"Play", "{}", 400, R"("Command Play not found")"},
      {"host.window.set_title", "{}", 400, R"("Command host.window.set_title not found")"},
      {"echo", "{", 400, R"("invalid JSON body")"},
      {"echo", "[1]", 400, R"("the arguments must be a JSON object")"},
  };
  for (const auto& c : kCases) {
    auto res = post(c.name, c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(res->body, c.answer) << c.name << " " << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(DevHostTest, ArgumentsNestedBeyondTheReadersDepthAre400) {
  // The outer object counts as one level, so `levels` must be at least 1: nested(3) gives
  // {"label":[[]]}, and nested(64) is an object around 63 arrays, exactly at the limit.
  const auto nested = [](std::size_t levels) {
    return R"({"label":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto deep = post("host.window.minimize", nested(200'000));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(deep->body, R"("the arguments are nested deeper than 64")");
  auto limit = post("echo", nested(64));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->status, 200);
  // The list is still empty, so the minimize call was refused before it could be recorded.
  EXPECT_EQ(client().Get(path_ + "host-calls")->body, "[]");
}

// A page that reached the host under another name (DNS rebinding) gets nothing.
TEST_F(DevHostTest, AnswersOnlyItsOwnHostAndPort) {
  // The connection always goes to the real port; only the Host header varies. The last name is the
  // correct one and shows that the same requests succeed with it.
  for (const std::string& name :
       {std::string("evil.example"), "localhost:" + std::to_string(port_), std::string("127.0.0.1"),
        "127.0.0.1:" + std::to_string(port_ + 1), host()}) {
    const httplib::Headers headers{{"Host", name}};
    auto page = client().Get(path_, headers);
    auto calls = client().Get(path_ + "host-calls", headers);
    auto invoke = client().Post(path_ + "invoke/echo", headers, "{}", "application/json");
    ASSERT_TRUE(page && calls && invoke) << name;
    const int want = name == host() ? 200 : 421;
    EXPECT_EQ(page->status, want) << name;
    EXPECT_EQ(calls->status, want) << name;
    EXPECT_EQ(invoke->status, want) << name;
    if (want != 200) {
      EXPECT_EQ(calls->body, "") << name;
    }
  }
}

// A body over the cap is refused from its head: the host answers before the body is sent.
TEST_F(DevHostTest, BodyOverTheCapIs413BeforeItIsRead) {
  const UniqueFd fd = connect_raw();
  const std::string head =
      "POST " + path_ + "invoke/echo HTTP/1.1\r\nHost: " + host() +
      "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{";
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  // One byte is held back so that the text stays zero-terminated.
  char answer[64] = {};
  ASSERT_GT(::recv(fd.get(), answer, sizeof answer - 1, 0), 0) << "no answer before the body";
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 413 ")) << answer;
}

// Clients that trickle their request a byte at a time hold no thread for long: each is cut off
// at an overall deadline, and a real call meanwhile gets its answer.
TEST_F(DevHostTest, TricklingClientsNeitherStarveTheHostNorStay) {
  constexpr int kTricklers = 20;
  std::atomic<int> cut_off{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([this, &cut_off] {
      const UniqueFd fd = connect_raw();
      const std::string head = "GET /x HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The header line is never ended, so the request never becomes whole. At one byte per 200
      // ms, about 25 bytes are sent within the 5 second deadline.
      for (std::size_t i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        const char byte = i < head.size() ? head[i] : 'a';
        // MSG_NOSIGNAL turns writing to a closed connection into an error return instead of a
        // signal that would kill the process. A trickler that lasts the full 30 seconds is not
        // counted.
        if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
          ++cut_off;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // Gives the tricklers time to connect and begin before the real call is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto http = client();
  // Shorter than the 5 second deadline, so a call that had to wait for the tricklers to be dropped
  // would time out.
  http.set_read_timeout(std::chrono::seconds(3));
  auto res = http.Post(path_ + "invoke/echo", "{}", "application/json");
  // Not a fatal check: returning here would destroy threads that have not been joined.
  EXPECT_TRUE(res) << "a real call waited behind the trickling ones";
  for (auto& trickler : tricklers) trickler.join();
  EXPECT_EQ(cut_off.load(), kTricklers);
}

// Connections that send nothing, and ones whose head promises a body that never comes, wait
// without a worker: with many of them open, a real call is answered as if they were not there.
TEST_F(DevHostTest, IdleConnectionsHoldNoWorker) {
  std::vector<UniqueFd> idle = connect_many(300);
  const std::string promise = "POST " + path_ + "invoke/echo HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  // These heads are complete but announce 10 bytes that are never sent. `idle` keeps all 340
  // connections open until the test ends.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_raw());
    ASSERT_EQ(::send(idle.back().get(), promise.data(), promise.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(promise.size()));
  }
  auto http = client();
  // Far above what the call takes alone, far below what waiting behind the idle ones takes.
  http.set_read_timeout(std::chrono::seconds(4));
  auto res = http.Post(path_ + "invoke/echo", R"({"a":1})", "application/json");
  ASSERT_TRUE(res) << "a real call waited behind the idle connections";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"a":1})");
}

TEST_F(DevHostTest, HostCommandsAreRecordedNotPerformed) {
  auto http = client();
  EXPECT_EQ(http.Get(path_ + "host-calls")->body, "[]");
  EXPECT_EQ(post("host.window.minimize", R"({"label":"main"})")->body, "null");
  EXPECT_EQ(post("host.window.close", R"({"label":"main"})")->status, 200);
  // A call that is rejected for its unknown label is still recorded, as the list below shows.
  EXPECT_EQ(post("host.window.toggle_maximize", R"({"label":"other"})")->body,
            R"("window not found: other")");
  EXPECT_EQ(post("host.process.restart", "{}")->body, "null");
  // The list keeps the order of the calls, and the earlier close and restart have not stopped the
  // host from answering.
  EXPECT_EQ(http.Get(path_ + "host-calls")->body,
            R"([{"name":"host.window.minimize","arguments":{"label":"main"}},)"
            R"({"name":"host.window.close","arguments":{"label":"main"}},)"
            R"({"name":"host.window.toggle_maximize","arguments":{"label":"other"}},)"
            R"({"name":"host.process.restart","arguments":{}}])");
}

}  // namespace
}  // namespace kavro::host
