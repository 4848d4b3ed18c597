// The one start-up of a cpp-httplib server on the loopback interface, for the test servers and
// the test host.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavro::test_support {

// Binds `server` to 127.0.0.1:`port` (a free port when 0), calls `bound` with the port before
// the first connection can be served, serves it on `thread` and returns once it accepts
// connections. The bound port, or -1 when it could not bind.
inline int listen_on_loopback(httplib::Server& server, std::thread& thread, int port = 0,
                              const std::function<void(int)>& bound = {}) {
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  if (bound) bound(port);
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Whether `req` was made to 127.0.0.1:`port` itself. Test servers answer nothing else, so that a
// page that reached one under another name (DNS rebinding) reads nothing from it.
inline bool is_for_own_host(const httplib::Request& req, int port) {
  return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port);
}

}  // namespace kavro::test_support
