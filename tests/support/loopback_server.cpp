/*
 * Runs three kinds of test servers on 127.0.0.1. LoopbackServer puts cpp-httplib in front of a
 * table of handlers: serve() records a request, looks up its exact path and passes the handler's
 * Reply to answer(), which can delay, pause or cut off the body. SilentServer listens but never
 * accepts, and RawServer sends fixed bytes over plain sockets. Library threads and the test share
 * the handlers and records under one mutex, and both servers that own a thread raise a stop flag
 * before they join it. Bodies given only by size come from a repeating byte pattern computed from
 * the offset.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/http_listen.h"

namespace kavro::test_support {

namespace {

// A prime, so offsets a power of two apart land on different entries of the table: offset 65536
// reads entry 15, not entry 0.
constexpr std::size_t kPatternPeriod = 65'521;
constexpr std::size_t kProviderPiece = 64 * 1024;

// Two periods in a row, so that any piece up to one period long is one contiguous slice.
const std::vector<char>& pattern_table() {
  static const std::vector<char> table = [] {
    std::vector<char> t(2 * kPatternPeriod);
    std::uint32_t x = 0x9e3779b9u;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      // A xorshift step; the state must not start at 0, because it would stay 0 for good.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = t[i + kPatternPeriod] = static_cast<char>(x >> 24);
    }
    return t;
  }();
  return table;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// A listening TCP socket on 127.0.0.1 with a free port.
std::pair<UniqueFd, std::uint16_t> listen_loopback(int backlog) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), backlog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listening on 127.0.0.1 failed");
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

std::string loopback_url(std::string_view scheme, std::uint16_t port, std::string_view path) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A self-signed P-256 certificate for 127.0.0.1, valid from an hour ago for a day.
std::pair<std::unique_ptr<X509, CertDeleter>, std::unique_ptr<EVP_PKEY, KeyDeleter>>
make_self_signed() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("making a test certificate failed");
  // The field counts from zero, so 2 means version 3, which the extension below needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Strict TLS clients match an IP address against this extension; the common name is not enough
  // for them.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) throw std::runtime_error("making a test certificate failed");
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("signing a test certificate failed");
  }
  return {std::move(cert), std::move(key)};
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(pattern_table()[offset % kPatternPeriod]);
}

std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
  std::string out;
  out.reserve(length);
  const auto& table = pattern_table();
  while (out.size() < length) {
    // A round copies at most one period, which the doubled table holds in one piece from whatever
    // start. Offset 65520 with length 3 takes entries 65520, 65521 and 65522, the last two being
    // copies of entries 0 and 1.
    std::size_t start = (offset + out.size()) % kPatternPeriod;
    std::size_t take = std::min(length - out.size(), kPatternPeriod);
    out.append(table.data() + start, take);
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

struct LoopbackServer::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string pem;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<RecordedRequest> requests;
  std::set<int> client_ports;

  // Sleeps that end early when the server stops, so a paused answer never holds up a test.
  void wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate also covers a stop that came before the wait, and wake-ups without cause.
    stopped_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The library adds these for its own bookkeeping; the client never sent them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so requests that end in 404 are listed too, and a handler
      // already finds its own request in requests().
      requests.push_back(r);
      client_ports.insert(req.remote_port);
      auto it = handlers.find(r.path);
      // Copied so that it runs without the lock: a slow handler then blocks no other request, and
      // it may call the server's own methods, which take the same mutex.
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    answer(handler(r), res);
  }

  void answer(Reply reply, httplib::Response& res) {
    if (reply.head_delay.count() > 0) wait(reply.head_delay);
    res.status = reply.status;
    std::string content_type = "application/octet-stream";
    for (const auto& [k, v] : reply.headers) {
      // The content calls below write this header themselves, so it is passed to them and not
      // added to the others.
      if (ascii_iequal(k, "content-type")) {
        content_type = v;
      } else {
        res.headers.emplace(k, v);
      }
    }
    const std::uint64_t total = reply.body_size.value_or(reply.body.size());
    if (total == 0) {
      // httplib sends a provider of length 0 as a chunked body that never ends.
      res.set_content("", content_type);
      return;
    }
    // The library calls the provider after answer() has returned and may copy it, so the reply and
    // the pause flag live in shared pointers that the copies have in common.
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto paused = std::make_shared<bool>(false);
    res.set_content_provider(
        static_cast<std::size_t>(total), content_type,
        [this, shared, paused](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const Reply& r = *shared;
          // Returning false makes the library drop the connection, so the client sees a body
          // shorter than announced.
          if (r.close_after && offset >= *r.close_after) return false;
          if (r.pause_after && offset >= *r.pause_after && !*paused) {
            *paused = true;
            wait(r.pause_for);
          }
          std::size_t n = std::min(length, kProviderPiece);
          for (auto limit : {r.close_after, r.pause_after}) {
            // Ends this write no later than the next limit. With pause_after 100 the first call
            // sends at most 100 bytes, and the call at offset 100 pauses once.
            if (limit && offset < *limit) n = std::min<std::size_t>(n, *limit - offset);
          }
          if (r.body_size) {
            return sink.write(pattern_table().data() + offset % kPatternPeriod, n);
          }
          return sink.write(r.body.data() + offset, n);
        });
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    auto [cert, key] = make_self_signed();
    impl_->pem = to_pem(cert.get());
    impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1'000'000);
  server.set_keep_alive_timeout(options.keep_alive.count());
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
  impl_->port = listen_on_loopback(server, impl_->thread);
  if (impl_->port <= 0) throw std::runtime_error("binding the loopback server failed");
}

// The flag goes up first so that paused answers return at once; otherwise stop and join would sit
// out their remaining pauses. The thread must be joined before Impl destroys it, since destroying
// a joinable std::thread ends the process.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}

std::string LoopbackServer::url(std::string_view path) const {
  return loopback_url(impl_->options.tls ? "https" : "http", port(), path);
}

std::string LoopbackServer::certificate_pem() const {
  return impl_->pem;
}

void LoopbackServer::reply(std::string path, Reply reply) {
  handle(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::handle(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  // Counts distinct client ports, so requests over one kept-alive connection count once and a
  // connection that sends no request does not count.
  return impl_->client_ports.size();
}

SilentServer::SilentServer() {
  // Nothing accepts, yet the kernel completes handshakes up to the backlog, so clients connect and
  // then wait for an answer that never comes.
  std::tie(listener_, port_) = listen_loopback(64);
}

SilentServer::~SilentServer() = default;

std::string SilentServer::url(std::string_view scheme, std::string_view path) const {
  return loopback_url(scheme, port_, path);
}

struct RawServer::Impl {
  std::string answer;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::string last_request;
};

namespace {

// True once `received` holds a whole request head and the body its Content-Length declares.
bool whole_request(std::string_view received) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string head(received.substr(0, end));
  std::transform(head.begin(), head.end(), head.begin(), ascii_lower);
  std::size_t length = 0;
  if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the search text, which puts strtoull right after the colon; it skips the
    // blank by itself. Without the header, length stays 0 and the request ends with its head.
    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }
  // Compares what follows the four bytes that end the head: with Content-Length 5 and 3 body bytes
  // so far, 3 >= 5 fails and the caller reads on.
  return received.size() - end - 4 >= length;
}

}  // namespace

RawServer::RawServer(std::string answer) : impl_(std::make_unique<Impl>()) {
  std::tie(listener_, port_) = listen_loopback(16);
  impl_->answer = std::move(answer);
  // Starts last, since it uses the listener and the answer at once. It serves one connection at a
  // time; others wait in the backlog.
  impl_->thread = std::thread([this] {
    while (!impl_->stopping) {
      pollfd p{listener_.get(), POLLIN, 0};
      // Wakes after 20 ms at the latest, so the destructor is not kept waiting when no client
      // comes.
      if (poll(&p, 1, 20) <= 0) continue;
      const UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      // Read the whole request (or until the peer gives up), then answer and close.
      std::string received;
      std::array<char, 4096> buf;
      while (!whole_request(received) && !impl_->stopping) {
        pollfd c{fd.get(), POLLIN, 0};
        if (poll(&c, 1, 20) <= 0) continue;
        ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.append(buf.data(), static_cast<std::size_t>(n));
      }
      {
        const std::lock_guard lock(impl_->mutex);
        // Stored before the answer goes out, so a client that has its answer can already read
        // last_request().
        impl_->last_request = std::move(received);
      }
      std::string_view rest = impl_->answer;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
        // process. send may take only part of the data, hence the loop.
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      shutdown(fd.get(), SHUT_WR);
    }
  });
}

RawServer::~RawServer() {
  // The thread uses listener_ and impl_, so it must end before the members go.
  impl_->stopping = true;
  impl_->thread.join();
}

std::string RawServer::url(std::string_view path) const {
  return loopback_url("http", port_, path);
}

std::string RawServer::last_request() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->last_request;
}

std::uint16_t closed_port() {
  // The socket closes when this statement ends, so the returned port has no listener and
  // connections to it are refused until something else binds it.
  return listen_loopback(1).second;
}

}  // namespace kavro::test_support
