#include "launcher/host/dev_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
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

#include "core/common/text.h"
#include "core/common/unique_fd.h"
#include "launcher/host/settings.h"
#include "tests/support/http_listen.h"

namespace kavro::host {
namespace {

using Clock = std::chrono::steady_clock;

// What one connection may take of the host: one request, its head and body read within an
// overall deadline (DevHostOptions) and a byte bound, so that slow or endless clients cannot
// hold a thread.
constexpr std::size_t kMaxBody = 4 << 20;
constexpr std::size_t kMaxHead = 64 << 10;
constexpr int kWriteTimeoutMs = 10'000;
// Calls that block (an install) hold a thread while they run, so keep several.
constexpr std::size_t kServerThreads = 32;
// Connections still short of a whole request wait without a thread; beyond this many the oldest
// goes. A body up to this size is waited for there too (the page's calls are small).
constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kMaxWaitedBody = 64 << 10;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// How many bytes make the request whole once its head `head` (blank line included) is in: the
// head and the body its Content-Length announces, or the head alone when the body is chunked
// or too large to wait for here (the worker reads it within the deadline, or refuses it).
std::size_t whole_request_size(std::string_view head) {
  std::size_t body = 0;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (starts_with_ignoring_case(line, "transfer-encoding:")) return head.size();
    if (!starts_with_ignoring_case(line, "content-length:")) continue;
    const std::string_view value =
        text::trim(line.substr(std::string_view("content-length:").size()));
    std::size_t length = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc{} || stop != value.data() + value.size() || length > kMaxWaitedBody) {
      return head.size();
    }
    body = length;
  }
  return head.size() + body;
}

// Where the head in `bytes` ends (after its blank line), or 0 while it has not.
std::size_t head_end(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return 0;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// Accepted connections wait here, read by one thread that polls them all, until the request
// is whole; only then is it handed on, so that clients that send nothing, or send slowly, hold
// no worker. A connection not whole by its deadline, or past the head's bound, is dropped.
class RequestGate {
 public:
  using Ready = std::function<void(UniqueFd peer, std::string bytes, Clock::time_point deadline)>;

  RequestGate(std::chrono::milliseconds limit, Ready ready)
      : limit_(limit), ready_(std::move(ready)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_reader_.reset(wake[0]);
      wake_writer_.reset(wake[1]);
      thread_ = std::thread([this] { run(); });
    }
  }
  ~RequestGate() { stop(); }
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Takes the connection over; from any thread.
  void add(int fd) {
    UniqueFd peer(fd);
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !thread_.joinable()) return;
      incoming_.push_back(std::move(peer));
    }
    wake();
  }

  // Drops every connection still waiting; from the thread that owns the gate, again is harmless.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Waiting {
    UniqueFd peer;
    std::string bytes;
    Clock::time_point deadline;
  };

  void wake() const { (void)!::write(wake_writer_.get(), "", 1); }

  void run() {
    std::vector<Waiting> waiting;  // oldest first
    std::vector<pollfd> polls;
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(waiting, [now](const Waiting& w) { return w.deadline <= now; });
      polls.assign({{wake_reader_.get(), POLLIN, 0}});
      for (const Waiting& w : waiting) polls.push_back({w.peer.get(), POLLIN, 0});
      const int timeout = waiting.empty() ? -1 : std::max(1, remaining_ms(waiting[0].deadline));
      if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) return;
      for (std::size_t i = waiting.size(); i-- > 0;) {
        if (polls[i + 1].revents != 0 && !read_from(waiting[i])) {
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (polls[0].revents == 0) continue;
      char drained[64];
      while (::read(wake_reader_.get(), drained, sizeof drained) > 0) {
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (UniqueFd& peer : incoming_) {
        waiting.push_back({std::move(peer), {}, Clock::now() + limit_});
      }
      incoming_.clear();
      if (waiting.size() > kMaxWaiting) {
        waiting.erase(waiting.begin(),
                      waiting.begin() + static_cast<std::ptrdiff_t>(waiting.size() - kMaxWaiting));
      }
    }
  }

  // False once the connection is done with here: handed on, ended or over its bound.
  bool read_from(Waiting& w) {
    char buffer[16 << 10];
    const ssize_t n = ::recv(w.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    w.bytes.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head = head_end(w.bytes);
    if (head == 0) return w.bytes.size() <= kMaxHead;
    if (head > kMaxHead) return false;
    if (w.bytes.size() < whole_request_size(std::string_view(w.bytes).substr(0, head))) {
      return true;
    }
    ready_(std::move(w.peer), std::move(w.bytes), w.deadline);
    return false;
  }

  const std::chrono::milliseconds limit_;
  const Ready ready_;
  UniqueFd wake_reader_;
  UniqueFd wake_writer_;
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// A connection's stream whose reads all end at one deadline and within one byte bound, served
// first from what the gate already read.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, Clock::time_point deadline, std::string read)
      : fd_(fd), deadline_(deadline), early_(std::move(read)) {}

  bool is_readable() const override {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, remaining_ms(deadline_)) > 0;
  }
  bool is_writable() const override {
    pollfd wait{fd_, POLLOUT, 0};
    return ::poll(&wait, 1, kWriteTimeoutMs) > 0;
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (early_offset_ < early_.size()) {
      const std::size_t n = std::min(size, early_.size() - early_offset_);
      std::memcpy(ptr, early_.data() + early_offset_, n);
      early_offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (offset_ == filled_) {
      if (early_.size() + taken_ >= kMaxHead + kMaxBody || !is_readable()) return -1;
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
  Clock::time_point deadline_;
  std::string early_;
  std::size_t early_offset_ = 0;
  std::size_t taken_ = 0;
  std::array<char, 16 << 10> buffer_{};
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

// One request per connection: accepted connections go to the gate, and a worker takes each
// once its request is whole and reads it through a BoundedStream.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(std::chrono::milliseconds deadline)
      : gate_(deadline, [this](UniqueFd peer, std::string bytes, Clock::time_point until) {
          workers_.enqueue([this, fd = peer.release(), bytes = std::move(bytes), until] {
            serve(fd, bytes, until);
          });
        }) {
    // Accepting only passes the connection on.
    new_task_queue = [] { return new httplib::ThreadPool(1); };
  }
  ~BoundedServer() override { close_down(); }
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Stops the gate and waits for the workers; once, after the server stopped listening.
  void close_down() {
    gate_.stop();
    if (!std::exchange(workers_closed_, true)) workers_.shutdown();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    gate_.add(sock);
    return true;
  }

  void serve(int fd, const std::string& bytes, Clock::time_point deadline) {
    bool closed = false;
    {
      BoundedStream stream(fd, deadline, bytes);
      (void)process_request(stream, true, closed, nullptr);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  httplib::ThreadPool workers_{kServerThreads};
  bool workers_closed_ = false;
  RequestGate gate_;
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
  explicit Impl(DevHostOptions given) : options(std::move(given)) {}

  DevHostOptions options;
  std::string token = random_hex(16);
  std::string base;
  std::string policy;
  BoundedServer server{options.request_deadline};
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
  impl_->server.close_down();
}

std::expected<std::unique_ptr<DevHost>, std::string> DevHost::start(DevHostOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* self = impl.get();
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
