#include "launcher/host/dev_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "launcher/host/settings.h"
#include "tests/support/http_listen.h"

namespace kavro::host {
namespace {

// What one connection may take of the host: one request, its head and body read within an
// overall deadline and a byte bound, so that slow or endless clients cannot hold a thread.
constexpr std::chrono::seconds kRequestDeadline{5};
constexpr std::size_t kMaxBody = 4 << 20;
constexpr std::size_t kMaxHead = 64 << 10;
constexpr int kWriteTimeoutMs = 10'000;
// Calls that block (an install) hold a thread while they run, so keep several.
constexpr std::size_t kServerThreads = 32;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connection's stream whose reads all end at one deadline and within one byte bound.
class BoundedStream final : public httplib::Stream {
 public:
  explicit BoundedStream(int fd)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + kRequestDeadline) {}

  bool is_readable() const override {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, remaining_ms(deadline_)) > 0;
  }
  bool is_writable() const override {
    pollfd wait{fd_, POLLOUT, 0};
    return ::poll(&wait, 1, kWriteTimeoutMs) > 0;
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (offset_ == filled_) {
      if (taken_ >= kMaxHead + kMaxBody || !is_readable()) return -1;
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return n;
      taken_ += static_cast<std::size_t>(n);
      offset_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_in in{};
    socklen_t size = sizeof in;
    char text[INET_ADDRSTRLEN] = {};
    if (get(fd_, reinterpret_cast<sockaddr*>(&in), &size) == 0 &&
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) {
      ip = text;
      port = ntohs(in.sin_port);
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t taken_ = 0;
  std::array<char, 16 << 10> buffer_{};
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

// One request per connection, read through a BoundedStream.
class BoundedServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    bool closed = false;
    bool answered = false;
    {
      BoundedStream stream(sock);
      answered = process_request(stream, true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return answered;
  }
};

struct Answer {
  bool ok = false;
  Json value;
};

class PromiseReply final : public Reply {
 public:
  explicit PromiseReply(std::promise<Answer> promise) : promise_(std::move(promise)) {}
  ~PromiseReply() override {
    if (!answered_) promise_.set_value({false, Json("the command ended without an answer")});
  }
  void resolve(Json value) override { answer(true, std::move(value)); }
  void reject(Json value) override { answer(false, std::move(value)); }

 private:
  void answer(bool ok, Json value) {
    if (std::exchange(answered_, true)) return;
    promise_.set_value({ok, std::move(value)});
  }
  std::promise<Answer> promise_;
  bool answered_ = false;
};

}  // namespace

struct DevHost::Impl {
  DevHostOptions options;
  std::string token = random_hex(16);
  std::string base;
  std::string policy;
  BoundedServer server;
  int port = 0;
  std::thread listener;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Call> queue;
  bool stopping = false;
  Json calls = Json::array();

  bool record(Call& call) {
    if (!is_window_command(call.name) && call.name != kProcessRestart) return false;
    {
      std::lock_guard lock(mutex);
      calls.push_back(Json{{"name", call.name}, {"arguments", call.arguments}});
    }
    if (is_window_command(call.name)) {
      if (auto label = check_window_label(call, kMainWindowLabel); !label) {
        call.reply->reject(Json(label.error()));
        return true;
      }
    }
    call.reply->resolve(Json());
    return true;
  }

  // Before the body is read: what is not for us, or too big, is answered without reading it.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    if (!kavro::test_support::is_for_own_host(req, port)) {
      res.status = 421;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > kMaxBody) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void invoke(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    auto arguments = parse_arguments(req.body);
    if (!arguments) {
      res.status = 400;
      res.set_content(Json(arguments.error()).dump(), "application/json");
      return;
    }
    std::promise<Answer> promise;
    auto future = promise.get_future();
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        res.status = 503;
        return;
      }
      queue.push_back(
          Call{name, std::move(*arguments), std::make_unique<PromiseReply>(std::move(promise))});
    }
    wake.notify_one();
    const Answer answer = future.get();
    res.status = answer.ok ? 200 : 400;
    res.set_content(answer.value.dump(), "application/json");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/" + token + "/";
    if (!req.path.starts_with(prefix)) {
      res.status = 404;
      return;
    }
    const std::string rest = req.path.substr(prefix.size());
    if (req.method == "POST" && rest.starts_with("invoke/")) {
      invoke(rest.substr(7), req, res);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 404;
      return;
    }
    if (rest == "host-calls") {
      res.set_content(host_calls().dump(), "application/json");
      return;
    }
    const Asset* asset = find_asset(options.assets, rest);
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                    std::string(asset->content_type));
  }

  Json host_calls() const {
    std::lock_guard lock(mutex);
    return calls;
  }
};

DevHost::DevHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevHost::~DevHost() {
  stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::expected<std::unique_ptr<DevHost>, std::string> DevHost::start(DevHostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* self = impl.get();
  self->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  self->server.set_payload_max_length(kMaxBody);
  self->server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->screen(req, res);
  });
  auto handle = [self](const httplib::Request& req, httplib::Response& res) {
    self->serve(req, res);
  };
  self->server.Get(".*", handle);
  self->server.Post(".*", handle);
  // What requests read is set once the port is known and before the first one is served.
  const int port = kavro::test_support::listen_on_loopback(
      self->server, self->listener, self->options.port, [self](int bound) {
        self->port = bound;
        const std::string origin = fmt::format("http://127.0.0.1:{}", bound);
        self->base = origin + "/" + self->token + "/";
        const std::array<std::string_view, 1> origins{origin};
        self->policy = content_security_policy(origins);
      });
  if (port <= 0) {
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", self->options.port));
  }
  return std::unique_ptr<DevHost>(new DevHost(std::move(impl)));
}

const std::string& DevHost::base_url() const {
  return impl_->base;
}

void DevHost::run() {
  std::vector<CallHandler> handlers;
  handlers.emplace_back([this](Call& call) { return impl_->record(call); });
  for (const auto& handler : impl_->options.handlers) handlers.push_back(handler);
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    impl_->wake.wait(lock, [this] { return impl_->stopping || !impl_->queue.empty(); });
    if (impl_->queue.empty()) return;
    Call call = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    lock.unlock();
    dispatch_call(call, handlers);
    call = Call{};  // an unanswered reply answers here, on this thread
    lock.lock();
  }
}

void DevHost::stop() {
  std::deque<Call> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped = std::move(impl_->queue);
  }
  impl_->wake.notify_all();
  dropped.clear();
  impl_->server.stop();
}

Json DevHost::host_calls() const {
  return impl_->host_calls();
}

}  // namespace kavro::host
