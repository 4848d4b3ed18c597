// One launcher per user: the first launcher listens on a Unix domain socket in a folder only
// its user can enter; a later launch connects, sends its command line and working folder, and
// ends. A socket file left by a launcher that was killed answers nobody and is replaced.
//
// Threads: claim and attach on the main thread; the handler runs on the GLib main loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::host {

// Where the socket of `app_id` lives: "$XDG_RUNTIME_DIR/<app_id>.instance" when that variable
// names a folder of ours, else "/tmp/kavro-launcher-<uid>/<app_id>.instance" (made 0700).
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_socket_path(
    std::string_view app_id);

struct HandedOver {};  // a running launcher took the command line

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> arguments, std::string folder)>;

  // Hands `arguments` and `folder` to the launcher listening at `socket`, or, when none
  // answers, starts listening there itself.
  [[nodiscard]] static std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>,
                                     std::string>
  claim(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
        const std::string& folder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Calls `handler` on the main loop for each later launch.
  void attach(Handler handler);

 private:
  SingleInstance(std::filesystem::path socket, int fd);
  void accept_one();

  std::filesystem::path socket_;
  int fd_;
  unsigned watch_ = 0;
  Handler handler_;
};

}  // namespace kavro::host
