// One launcher per user: the first launcher listens on a Unix domain socket in a folder only
// its user can enter; a later launch connects, sends its command line and working folder, and
// ends. A socket file left by a launcher that was killed answers nobody and is replaced.
//
// Threads: claim, attach and the destructor on the main thread. Hand-overs are read on a thread
// of their own, each within an overall deadline and with a bound on clients at once, so no
// other process can hold the main loop up; only a complete message reaches the handler, which
// runs on the GLib main loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::host {

// Where the socket may live, in the order tried.
struct InstancePlaces {
  std::optional<std::filesystem::path> runtime{};  // $XDG_RUNTIME_DIR, when set
  std::filesystem::path temp = "/tmp";
  // Used when the folder in `temp` is not ours (another user may have made it first); made
  // 0700 when missing.
  std::filesystem::path fallback{};
};

// Where the socket of `app_id` lives: "<runtime>/<app_id>.instance" when that names a folder of
// ours, else "<temp>/kavro-launcher-<uid>/<app_id>.instance" (made 0700) when that is ours, else
// "<fallback>/<app_id>.instance". Fails when none of them is a private folder of this user.
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_socket_path(
    std::string_view app_id, const InstancePlaces& places);

// The same with $XDG_RUNTIME_DIR, /tmp and `fallback`.
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_socket_path(
    std::string_view app_id, const std::filesystem::path& fallback);

struct HandedOver {};  // a running launcher took the command line

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> arguments, std::string folder)>;

  // Hands `arguments` and `folder` to the launcher listening at `socket`, or, when none
  // answers, starts listening there itself. The socket's folder must be a private folder of
  // this user; it is opened once and the socket reached through it, so the path may be of any
  // length.
  [[nodiscard]] static std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>,
                                     std::string>
  claim(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
        const std::string& folder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts reading later launches; calls `handler` on the default main context for each.
  void attach(Handler handler);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::host
