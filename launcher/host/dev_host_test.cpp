#include "launcher/host/dev_host.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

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
        auto task = std::make_shared<Call>(std::move(call));
        tasks_.spawn([task] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          task->reply->resolve(task->arguments);
        });
      } else {
        return false;
      }
      return true;
    }};
    auto host = DevHost::start({test_page_assets(), 0, std::move(handlers)});
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    loop_ = std::thread([this] { host_->run(); });
    const std::string& base = host_->base_url();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:"));
    const auto slash = base.find('/', 7);
    port_ = std::stoi(base.substr(17, slash - 17));
    path_ = base.substr(slash);
  }
  void TearDown() override {
    if (host_) host_->stop();
    if (loop_.joinable()) loop_.join();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }
  httplib::Result post(const std::string& name, const std::string& body) {
    return client().Post(path_ + "invoke/" + name, body, "application/json");
  }

  WorkerPool tasks_;
  std::unique_ptr<DevHost> host_;
  std::thread loop_;
  int port_ = 0;
  std::string path_;
};

TEST_F(DevHostTest, BaseUrlCarriesARandomTokenAndEverythingElseIs404) {
  EXPECT_EQ(path_.size(), 1u + 32u + 1u);
  auto other = DevHost::start({test_page_assets(), 0, {}});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->base_url().substr((*other)->base_url().find('/', 7)), path_);

  auto http = client();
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

TEST_F(DevHostTest, HostCommandsAreRecordedNotPerformed) {
  auto http = client();
  EXPECT_EQ(http.Get(path_ + "host-calls")->body, "[]");
  EXPECT_EQ(post("host.window.minimize", R"({"label":"main"})")->body, "null");
  EXPECT_EQ(post("host.window.close", R"({"label":"main"})")->status, 200);
  EXPECT_EQ(post("host.window.toggle_maximize", R"({"label":"other"})")->body,
            R"("window not found: other")");
  EXPECT_EQ(post("host.process.restart", "{}")->body, "null");
  EXPECT_EQ(http.Get(path_ + "host-calls")->body,
            R"([{"name":"host.window.minimize","arguments":{"label":"main"}},)"
            R"({"name":"host.window.close","arguments":{"label":"main"}},)"
            R"({"name":"host.window.toggle_maximize","arguments":{"label":"other"}},)"
            R"({"name":"host.process.restart","arguments":{}}])");
}

}  // namespace
}  // namespace kavro::host
