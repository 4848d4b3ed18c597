// The one start-up of a cpp-httplib server on the loopback interface, for the test servers and
// the test host.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace kavro::testing {

// Binds `server` to 127.0.0.1:`port` (a free port when 0), serves it on `thread` and returns
// once it accepts connections. The bound port, or -1 when it could not bind.
inline int listen_on_loopback(httplib::Server& server, std::thread& thread, int port = 0) {
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace kavro::testing
