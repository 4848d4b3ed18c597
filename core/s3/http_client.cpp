#include "core/s3/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "core/common/text.h"
#include "core/s3/error_text.h"

namespace kavro::s3 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sending the whole request body may take this long; its single waits are bounded by the stall.
constexpr milliseconds kSendBodyLimit{std::chrono::hours(24 * 30)};
constexpr milliseconds kAwait100Limit{std::chrono::seconds(1)};

// A transfer re-examines its deadlines at least this often.
constexpr milliseconds kLongestPoll{250};

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// One easy handle inside a multi handle of its own: the multi handle keeps the connections
// that the easy handle opened, so a pair taken from the pool again reuses them.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

}  // namespace

struct HttpClient::Agent {
  std::string user_agent;
  milliseconds connect_timeout;
  milliseconds stall;

  // Idle handles, most recently used last. The lock is held only to take or give back one.
  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return std::make_unique<Handle>();
  }

  void give_back(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(handle));
  }
};

namespace {

enum class Phase { kResolve, kConnect, kSendRequest, kSendBody, kRecvResponse, kRecvBody };

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::kResolve:
      return "Resolve";
    case Phase::kConnect:
      return "Connect";
    case Phase::kSendRequest:
      return "SendRequest";
    case Phase::kSendBody:
      return "SendBody";
    case Phase::kRecvResponse:
      return "RecvResponse";
    case Phase::kRecvBody:
      return "RecvBody";
  }
  return "Global";
}

std::string timeout_text(Phase phase) {
  switch (phase) {
    case Phase::kSendBody:
      return "the network took none of the body in time (stalled)";
    case Phase::kRecvResponse:
      return "no answer in time after the last byte";
    default:
      return "timed out (" + std::string(phase_name(phase)) + ")";
  }
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_token_char);
}

// Field values may hold visible bytes, spaces and tabs; a CR, LF or NUL would let a value
// smuggle in headers of its own.
bool is_field_value(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return text::equals_ignore_ascii_case(h.first, name); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// What one exchange learns as it goes; curl's callbacks write into it on the calling thread.
struct Transfer {
  const HttpClient::Agent* agent = nullptr;
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;  // set for get_streaming
  std::optional<milliseconds> read_stall;
  std::size_t body_size = 0;
  bool has_body = false;

  Clock::time_point started;
  std::optional<Clock::time_point> connect_started;
  std::optional<Clock::time_point> connected;
  std::optional<Clock::time_point> head_sent;
  std::optional<Clock::time_point> request_sent;
  std::optional<Clock::time_point> head_arrived;
  Clock::time_point last_upload;
  Clock::time_point last_body_bytes;
  curl_off_t uploaded = 0;

  // The answer being read.
  std::uint16_t status = 0;
  HeaderList headers;
  std::string text_body;
  bool too_large = false;

  std::optional<kavro::IoError> sink_error;

  std::optional<std::string> failure;  // a time-out noticed by the transfer loop

  bool streams_body() const { return sink != nullptr && status >= 200 && status <= 299; }

  Phase phase() const {
    if (head_arrived) return Phase::kRecvBody;
    if (request_sent) return Phase::kRecvResponse;
    if (head_sent) return Phase::kSendBody;
    if (connected) return Phase::kSendRequest;
    if (connect_started) return Phase::kConnect;
    return Phase::kResolve;
  }

  // One piece of a 2xx body of get_streaming, straight from curl's own buffer.
  bool hand_on(const char* data, std::size_t n) {
    auto result = (*sink)(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n));
    last_body_bytes = Clock::now();
    if (!result) {
      sink_error = std::move(result.error());
      return false;
    }
    return true;
  }
};

void add_header_line(Transfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
  auto strip = [&](std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
  };
  // Nothing may be left (carriage returns without their line feed).
  if (line.empty()) return;
  if (is_ows(line.front())) {
    // An obsolete folded continuation of the previous value.
    if (!t.headers.empty()) {
      t.headers.back().second += ' ';
      t.headers.back().second += text::decode_utf8_lossy(strip(line));
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = text::ascii_lowercase(line.substr(0, colon));
  std::string value = text::decode_utf8_lossy(strip(line.substr(colon + 1)));
  // All values of one name stand together at that name's first place.
  auto last = std::find_if(t.headers.rbegin(), t.headers.rend(),
                           [&](const auto& h) { return h.first == name; });
  if (last == t.headers.rend()) {
    t.headers.emplace_back(std::move(name), std::move(value));
  } else {
    t.headers.emplace(last.base(), std::move(name), std::move(value));
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or the final one.
    t.headers.clear();
    t.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      for (char c : line.substr(space + 1, 3)) {
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      t.status = static_cast<std::uint16_t>(code);
    }
    return line.size();
  }
  if (t.head_arrived) return line.size();  // trailers of a chunked body are not part of the head
  // curl ends the head at a line of carriage returns only, as at an empty one.
  if (!line.empty() && line.back() == '\n' && line.find_first_not_of('\r') == line.size() - 1) {
    if (t.status >= 200) {
      t.head_arrived = Clock::now();
      t.last_body_bytes = *t.head_arrived;
    }
    return line.size();
  }
  add_header_line(t, line);
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.streams_body()) {
    // curl reads at most kStreamPiece bytes at a time (its buffer size); cut anyway.
    for (std::size_t done = 0; done < n;) {
      const std::size_t take = std::min(n - done, kStreamPiece);
      if (!t.hand_on(data + done, take)) return 0;
      done += take;
    }
    return n;
  }
  if (t.text_body.size() + n > kMaxTextBody) {
    t.too_large = true;
    return 0;
  }
  t.text_body.append(data, n);
  return n;
}

int on_debug(CURL*, curl_infotype type, char*, std::size_t, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_OUT && !t.head_sent) {
    t.head_sent = Clock::now();
    t.last_upload = *t.head_sent;
    if (!t.connected) t.connected = t.head_sent;
  }
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.connect_started) t.connect_started = Clock::now();
  return socket(address->family, address->socktype, address->protocol);
}

// Moves the transfer's phase on from what curl reports between its steps.
void observe(Transfer& t, CURL* easy) {
  auto now = Clock::now();
  if (!t.connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) t.connected = now;
  }
  if (t.head_sent && !t.request_sent) {
    if (!t.has_body || t.body_size == 0) {
      t.request_sent = t.head_sent;
    } else {
      curl_off_t up = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      if (up > t.uploaded) {
        t.uploaded = up;
        t.last_upload = now;
      }
      if (static_cast<std::size_t>(t.uploaded) >= t.body_size) t.request_sent = now;
    }
  }
}

// The earliest moment at which the current phase has run out, and the text it fails with.
std::pair<Clock::time_point, Phase> deadline(const Transfer& t) {
  const auto never = Clock::time_point::max();
  const auto& agent = *t.agent;
  switch (t.phase()) {
    case Phase::kResolve:
      return {never, Phase::kResolve};
    case Phase::kConnect:
      return {*t.connect_started + agent.connect_timeout, Phase::kConnect};
    case Phase::kSendRequest:
      return {*t.connected + agent.connect_timeout, Phase::kSendRequest};
    case Phase::kSendBody:
      return {std::min(*t.head_sent + kSendBodyLimit, t.last_upload + agent.stall),
              Phase::kSendBody};
    case Phase::kRecvResponse:
      return {*t.request_sent + t.request->recv_response_timeout, Phase::kRecvResponse};
    case Phase::kRecvBody: {
      auto end = *t.head_arrived + t.request->recv_body_timeout;
      if (t.read_stall && t.streams_body()) end = std::min(end, t.last_body_bytes + *t.read_stall);
      return {end, Phase::kRecvBody};
    }
  }
  return {never, Phase::kResolve};
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool contains_lower(std::string_view haystack, std::string_view needle) {
  return text::ascii_lowercase(haystack).find(needle) != std::string::npos;
}

// The text of a failed exchange, from curl's code, its error buffer and the socket's errno.
std::string failure_text(const Transfer& t, CURLcode code, std::string_view detail, long os_errno) {
  std::string description(detail.empty() ? curl_easy_strerror(code) : detail);
  if (t.head_arrived && t.streams_body()) {
    if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT ||
        contains_lower(description, "timeout") || contains_lower(description, "timed out")) {
      return timeout_text(Phase::kRecvBody);
    }
    return "i/o: " + cut_before_http_any_case(description);
  }
  if (is_tls_failure(code)) return "tls: " + cut_before_http(description);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    case CURLE_COULDNT_CONNECT:
      return "connection failed";
    case CURLE_OPERATION_TIMEDOUT:
      return timeout_text(t.phase());
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "building the request: " + cut_before_http(description);
    case CURLE_PARTIAL_FILE:
      return "i/o: " + std::string(kind_description(IoKind::kUnexpectedEof));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) {
        return "i/o: " + std::string(kind_description(kind_from_errno(static_cast<int>(os_errno))));
      }
      break;
    default:
      break;
  }
  return cut_before_http(description);
}

std::unexpected<HttpError> fail(std::string text) {
  return std::unexpected(HttpError::message(std::move(text)));
}

// Sets up the easy handle for one exchange. Fails with the text of a refused request.
[[nodiscard]] std::expected<Slist, std::string> configure(CURL* easy, Transfer& t,
                                                          char* error_buffer) {
  const HttpRequest& r = *t.request;
  const auto& agent = *t.agent;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Connections go straight to the host; proxy variables of the environment are not used.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamPiece));
  // The transfer loop keeps every deadline itself; curl's own connect limit is moved out of
  // its way (its default would end a connection after 300 s).
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kSendBodyLimit.count()));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(kAwait100Limit.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  // The debug callback is how the loop learns that the request head has gone out.
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);

  Slist list;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return std::unexpected("invalid header name " + text::debug_quote(name));
    if (!is_field_value(value)) {
      return std::unexpected("invalid value for header " + text::debug_quote(name));
    }
    // "name;" is curl's form for a header sent with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!slist_append(list, line)) return std::unexpected(std::string("out of memory"));
  }
  // Only user-agent, host and content-length come from the facility itself.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(r.headers, own) && !slist_append(list, std::string(own) + ":")) {
      return std::unexpected(std::string("out of memory"));
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());

  // curl would guess a scheme for a URL without one; the client takes absolute URLs only.
  if (r.url.find("://") == std::string::npos) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  if (curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str()) != CURLE_OK) {
    return std::unexpected(std::string("invalid URL"));
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.has_body) {
    // curl reads the body from the request itself, which outlives the exchange.
    const char* data = r.body ? r.body->data() : "";
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_size));
    if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return list;
}

[[nodiscard]] std::expected<HttpResponse, HttpError> exchange(const HttpClient& client,
                                                              const HttpRequest& request,
                                                              const BodySink* sink) {
  if (!is_token(request.method)) return fail("bad method " + request.method);
  auto& agent = *client.agent();

  Transfer t;
  t.agent = &agent;
  t.request = &request;
  t.sink = sink;
  if (sink != nullptr) {
    // The read stall holds only while this thread is inside get_streaming.
    t.read_stall = request.stall;
  } else {
    t.has_body = request.body.has_value() || request.method == "POST" || request.method == "PUT";
    t.body_size = request.body ? request.body->size() : 0;
  }

  auto handle = agent.take();
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto headers = configure(handle->easy, t, error_buffer);
  if (!headers) return fail("building the request: " + headers.error());

  t.started = Clock::now();
  curl_multi_add_handle(handle->multi, handle->easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handle->multi, &running);
    observe(t, handle->easy);
    if (mc != CURLM_OK) {
      t.failure = cut_before_http(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    auto [end, phase] = deadline(t);
    auto now = Clock::now();
    if (now >= end) {
      t.failure = timeout_text(phase);
      break;
    }
    auto wait = std::min(std::chrono::ceil<milliseconds>(end - now), kLongestPoll);
    curl_multi_poll(handle->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  long os_errno = 0;
  curl_easy_getinfo(handle->easy, CURLINFO_OS_ERRNO, &os_errno);
  // Removing an unfinished transfer closes its connection, so no half-read answer is reused.
  curl_multi_remove_handle(handle->multi, handle->easy);
  agent.give_back(std::move(handle));

  if (t.sink_error) return std::unexpected(HttpError::sink(std::move(*t.sink_error)));
  if (t.failure) return fail(std::move(*t.failure));
  if (t.too_large) return fail("response too large");
  if (result != CURLE_OK) return fail(failure_text(t, result, error_buffer, os_errno));
  if (!t.streams_body() && !text::is_valid_utf8(t.text_body)) {
    return fail("i/o: " + std::string(kind_description(IoKind::kInvalidData)));
  }
  HttpResponse response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  if (!t.streams_body()) response.body = std::move(t.text_body);
  return response;
}

}  // namespace

HttpError HttpError::message(std::string text) {
  return HttpError{Message{std::move(text)}};
}

HttpError HttpError::sink(kavro::IoError error) {
  return HttpError{Sink{std::move(error)}};
}

std::string HttpError::text() const {
  if (const auto* s = std::get_if<Sink>(&value)) return "writing: " + s->error.text();
  return std::get<Message>(value).text;
}

HttpClient new_http_client(std::string_view user_agent, std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds stall) {
  init_curl_once();
  auto agent = std::make_shared<HttpClient::Agent>();
  agent->user_agent = std::string(user_agent);
  agent->connect_timeout = connect_timeout;
  agent->stall = stall;
  return HttpClient(std::move(agent));
}

HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value) {
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

std::expected<HttpResponse, HttpError> send(const HttpClient& client, const HttpRequest& request) {
  return exchange(client, request, nullptr);
}

std::expected<HttpResponse, HttpError> get_streaming(const HttpClient& client,
                                                     const HttpRequest& request,
                                                     const BodySink& sink) {
  return exchange(client, request, &sink);
}

std::optional<std::string_view> header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string cut_before_http(std::string_view description) {
  auto at = description.find("http");
  if (at != std::string_view::npos) description = description.substr(0, at);
  return std::string(text::trim_end(description));
}

std::string cut_before_http_any_case(std::string_view description) {
  auto at = text::ascii_lowercase(description).find("http");
  if (at != std::string::npos) description = description.substr(0, at);
  return std::string(text::trim_end(description));
}

}  // namespace kavro::s3
