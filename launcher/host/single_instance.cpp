#include "launcher/host/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/common/unique_fd.h"
#include "launcher/host/call.h"

namespace kavro::host {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// A folder that is ours alone: owned by us, not a link, closed to everyone else.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

[[nodiscard]] std::expected<sockaddr_un, std::string> address_of(
    const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("the instance socket path is too long: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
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

}  // namespace

std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view app_id) {
  const std::string name = std::string(app_id) + ".instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (is_private_folder(runtime)) return std::filesystem::path(runtime) / name;
  }
  const std::filesystem::path folder = fmt::format("/tmp/kavro-launcher-{}", ::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(fmt::format("create {}", folder.string())));
  }
  if (!is_private_folder(folder)) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder / name;
}

SingleInstance::SingleInstance(std::filesystem::path socket, int fd)
    : socket_(std::move(socket)), fd_(fd) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  ::close(fd_);
  ::unlink(socket_.c_str());
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>, std::string>
SingleInstance::claim(const std::filesystem::path& socket,
                      const std::vector<std::string>& arguments, const std::string& folder) {
  auto address = address_of(socket);
  if (!address) return std::unexpected(address.error());
  // Two launches at once: the lock lets one of them finish claiming before the other looks.
  const std::string lock_path = socket.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open " + lock_path));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("lock " + lock_path));
  }

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(os_error("socket"));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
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
  ::unlink(socket.c_str());
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return std::unexpected(os_error("socket"));
  const mode_t old_mask = ::umask(077);
  const int bound =
      ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error("bind " + socket.string()));
  if (::listen(server.get(), 8) != 0) return std::unexpected(os_error("listen"));
  return std::unique_ptr<SingleInstance>(new SingleInstance(socket, server.release()));
}

void SingleInstance::attach(Handler handler) {
  handler_ = std::move(handler);
  watch_ = g_unix_fd_add(
      fd_, G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<SingleInstance*>(data)->accept_one();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void SingleInstance::accept_one() {
  UniqueFd peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.get() < 0) return;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::geteuid()) {
    return;
  }
  set_timeout(peer.get(), 2);
  const Json message = Json::parse(read_line(peer.get()), nullptr, false);
  if (!message.is_object()) return;
  std::vector<std::string> arguments;
  std::string folder;
  if (const auto list = message.find("arguments"); list != message.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) return;
      arguments.push_back(item.get<std::string>());
    }
  } else {
    return;
  }
  if (const auto given = message.find("folder"); given != message.end() && given->is_string()) {
    folder = given->get<std::string>();
  }
  if (handler_) handler_(std::move(arguments), std::move(folder));
  write_all(peer.get(), "ok\n");
}

}  // namespace kavro::host
