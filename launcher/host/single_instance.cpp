#include "launcher/host/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/common/unique_fd.h"
#include "launcher/host/call.h"

namespace kavro::host {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// A later launch writes its message at once; a client still short of a whole one after this
// is cut off, and beyond this many at once the oldest one goes.
constexpr std::chrono::seconds kHandOverDeadline{3};
constexpr std::size_t kMaxClients = 16;

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// A folder that is ours alone: owned by us, not a link, closed to everyone else.
bool is_private(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && is_private(info);
}

// The socket's folder, held open: the socket is bound and reached through the descriptor, so
// the folder checked is the folder used, and the address stays short however long its path.
struct SocketPlace {
  UniqueFd folder;
  std::string name;
  sockaddr_un address{};
};

[[nodiscard]] std::expected<SocketPlace, std::string> open_place(
    const std::filesystem::path& socket) {
  SocketPlace place;
  place.name = socket.filename().string();
  const std::filesystem::path parent = socket.parent_path();
  place.folder.reset(::open(parent.empty() ? "." : parent.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place.folder) return std::unexpected(os_error("open " + parent.string()));
  struct stat info {};
  if (::fstat(place.folder.get(), &info) != 0 || !is_private(info)) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", parent.string()));
  }
  const std::string path = fmt::format("/proc/self/fd/{}/{}", place.folder.get(), place.name);
  place.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof place.address.sun_path) {
    return std::unexpected(fmt::format("the instance socket name is too long: {}", place.name));
  }
  std::memcpy(place.address.sun_path, path.c_str(), path.size() + 1);
  return place;
}

void set_timeout(int fd, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break (or the end), at most kMaxMessage bytes.
std::string read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() < kMaxMessage) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return line;
}

struct HandOver {
  std::vector<std::string> arguments;
  std::string folder;
};

// A message is a JSON object with "arguments", a list of texts, and an optional "folder" text.
std::optional<HandOver> read_hand_over(std::string_view line) {
  const Json message = Json::parse(line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  HandOver hand_over;
  const auto list = message.find("arguments");
  if (list == message.end() || !list->is_array()) return std::nullopt;
  for (const auto& item : *list) {
    if (!item.is_string()) return std::nullopt;
    hand_over.arguments.push_back(item.get<std::string>());
  }
  if (const auto given = message.find("folder"); given != message.end() && given->is_string()) {
    hand_over.folder = given->get<std::string>();
  }
  return hand_over;
}

// Made on the main thread; the handler is called and `alive` read there only.
struct Target {
  SingleInstance::Handler handler;
  bool alive = true;
};

// One complete hand-over on its way to the main loop, with the connection its answer goes to.
struct Delivery {
  std::shared_ptr<Target> target;
  HandOver hand_over;
  UniqueFd peer;
};

gboolean deliver(gpointer data) {
  auto& delivery = *static_cast<Delivery*>(data);
  if (delivery.target->alive && delivery.target->handler) {
    delivery.target->handler(std::move(delivery.hand_over.arguments),
                             std::move(delivery.hand_over.folder));
    // The later launch waits for this; a peer that does not read it loses it.
    (void)::send(delivery.peer.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return G_SOURCE_REMOVE;
}

void post(Delivery delivery) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, deliver, new Delivery(std::move(delivery)),
                        [](gpointer data) { delete static_cast<Delivery*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool is_own_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

struct Client {
  UniqueFd fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

struct SingleInstance::Impl {
  SocketPlace place;
  UniqueFd listener;
  UniqueFd wake_reader;  // a byte here, or its other end closing, stops the reading thread
  UniqueFd wake_writer;
  std::shared_ptr<Target> target = std::make_shared<Target>();
  std::thread reading;

  void read_hand_overs() const;
  void accept_clients(std::vector<Client>& clients) const;
  // False once the client is done with: handed over, cut off or gone.
  bool read_from(Client& client) const;
};

void SingleInstance::Impl::read_hand_overs() const {
  std::vector<Client> clients;
  std::vector<pollfd> waits;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(clients, [now](const Client& c) { return c.deadline <= now; });
    int timeout = -1;
    if (!clients.empty()) {
      const auto first = std::ranges::min_element(clients, {}, &Client::deadline)->deadline;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
    }
    waits.assign({{wake_reader.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}});
    for (const Client& client : clients) waits.push_back({client.fd.get(), POLLIN, 0});
    if (::poll(waits.data(), waits.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[0].revents != 0) return;
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (waits[i + 2].revents != 0 && !read_from(clients[i])) {
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (waits[1].revents != 0) accept_clients(clients);
  }
}

void SingleInstance::Impl::accept_clients(std::vector<Client>& clients) const {
  for (;;) {
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) return;
    if (!is_own_user(peer.get())) continue;
    if (clients.size() >= kMaxClients) {
      clients.erase(std::ranges::min_element(clients, {}, &Client::deadline));
    }
    clients.push_back({std::move(peer), {}, std::chrono::steady_clock::now() + kHandOverDeadline});
  }
}

bool SingleInstance::Impl::read_from(Client& client) const {
  char buffer[4096];
  const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;  // ended before a whole line: nothing to hand over
  client.bytes.append(buffer, static_cast<std::size_t>(n));
  const auto end = client.bytes.find('\n');
  if (end == std::string::npos) return client.bytes.size() < kMaxMessage;
  if (auto hand_over = read_hand_over(std::string_view(client.bytes).substr(0, end))) {
    post({target, std::move(*hand_over), std::move(client.fd)});
  }
  return false;
}

std::expected<std::filesystem::path, std::string> instance_socket_path(
    std::string_view app_id, const InstancePlaces& places) {
  const std::string name = std::string(app_id) + ".instance";
  if (places.runtime && places.runtime->is_absolute() && is_private_folder(*places.runtime)) {
    return *places.runtime / name;
  }
  // Anyone may make this name first in a shared folder; then the fallback of our own is used.
  const std::filesystem::path shared = places.temp / fmt::format("kavro-launcher-{}", ::geteuid());
  if (::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_private_folder(shared)) return shared / name;
  }
  if (::mkdir(places.fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(fmt::format("create {}", places.fallback.string())));
  }
  if (!is_private_folder(places.fallback)) {
    return std::unexpected(
        fmt::format("{} is not a private folder of this user", places.fallback.string()));
  }
  return places.fallback / name;
}

std::expected<std::filesystem::path, std::string> instance_socket_path(
    std::string_view app_id, const std::filesystem::path& fallback) {
  InstancePlaces places{.fallback = fallback};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] != '\0') {
    places.runtime = runtime;
  }
  return instance_socket_path(app_id, places);
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  impl_->target->alive = false;
  impl_->wake_writer.reset();
  if (impl_->reading.joinable()) impl_->reading.join();
  ::unlinkat(impl_->place.folder.get(), impl_->place.name.c_str(), 0);
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>, std::string>
SingleInstance::claim(const std::filesystem::path& socket,
                      const std::vector<std::string>& arguments, const std::string& folder) {
  auto place = open_place(socket);
  if (!place) return std::unexpected(place.error());
  const sockaddr_un& address = place->address;
  // Two launches at once: the lock lets one of them finish claiming before the other looks.
  const std::string lock_name = place->name + ".lock";
  const std::string lock_path = socket.string() + ".lock";
  UniqueFd lock(::openat(place->folder.get(), lock_name.c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open " + lock_path));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("lock " + lock_path));
  }

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(os_error("socket"));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ::flock(lock.get(), LOCK_UN);
    set_timeout(client.get(), 5);
    const Json message{{"arguments", arguments}, {"folder", folder}};
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (!write_all(client.get(), line)) {
      return std::unexpected(os_error("hand the command line to the running launcher"));
    }
    ::shutdown(client.get(), SHUT_WR);
    (void)read_line(client.get());  // its acknowledgement, once it took the command line
    return HandedOver{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return std::unexpected(os_error("connect to " + socket.string()));
  }
  // Nobody listens: whatever file is there was left by a launcher that died.
  ::unlinkat(place->folder.get(), place->name.c_str(), 0);
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return std::unexpected(os_error("socket"));
  const mode_t old_mask = ::umask(077);
  const int bound =
      ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error("bind " + socket.string()));
  if (::listen(server.get(), 64) != 0) return std::unexpected(os_error("listen"));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  auto impl = std::make_unique<Impl>();
  impl->place = std::move(*place);
  impl->listener = std::move(server);
  impl->wake_reader.reset(wake[0]);
  impl->wake_writer.reset(wake[1]);
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::attach(Handler handler) {
  impl_->target->handler = std::move(handler);
  if (!impl_->reading.joinable())
    impl_->reading = std::thread([this] { impl_->read_hand_overs(); });
}

}  // namespace kavro::host
