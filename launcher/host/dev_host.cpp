#include "launcher/host/dev_host.h"

#include <array>
#include <condition_variable>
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
  httplib::Server server;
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
  // Calls that block (an install) hold a server thread while they run, so keep several.
  self->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handle = [self](const httplib::Request& req, httplib::Response& res) {
    self->serve(req, res);
  };
  self->server.Get(".*", handle);
  self->server.Post(".*", handle);
  const int port =
      kavro::testing::listen_on_loopback(self->server, self->listener, self->options.port);
  if (port <= 0) {
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", self->options.port));
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  self->base = origin + "/" + self->token + "/";
  const std::array<std::string_view, 1> origins{origin};
  self->policy = content_security_policy(origins);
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
