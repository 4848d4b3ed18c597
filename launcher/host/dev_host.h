// The test host: the page's assets and the command bridge over HTTP on 127.0.0.1, so a browser
// can drive the real page against the real back end. Never part of the shipped launcher.
//
//   base                      http://127.0.0.1:PORT/TOKEN/ (TOKEN random for each host)
//   GET  <base>               the page ("index.html"); GET <base>PATH: the asset at PATH
//   POST <base>invoke/NAME    body: the JSON arguments object; 200 with the resolved JSON value,
//                             400 with the rejected one
//   GET  <base>host-calls     the host commands called so far, as a JSON list of
//                             {"name", "arguments"}; they are recorded, not performed
// Anything without the token answers 404. A connection is served once its request head (and a
// small body that it announces) has arrived whole; until then it holds no worker, and one not
// whole within `request_deadline` is dropped, so idle or slow clients cannot starve real calls.
//
// Threads: start and run on the host's event-loop thread, which handles every call in turn as
// the window host's main thread does; stop and host_calls from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "launcher/host/assets.h"
#include "launcher/host/bridge.h"

namespace kavro::host {

struct DevHostOptions {
  std::span<const Asset> assets;
  int port = 0;  // 0: a free port
  // Tried in order after the recorded window and process commands.
  std::vector<CallHandler> handlers;
  // How long one connection may take to send its whole request.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(5);
};

class DevHost {
 public:
  // Listens on 127.0.0.1; fails with a short text when the port cannot be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<DevHost>, std::string> start(
      DevHostOptions options);
  ~DevHost();
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  const std::string& base_url() const;

  // Handles calls on this thread until stop().
  void run();
  void stop();

  Json host_calls() const;

  struct Impl;

 private:
  explicit DevHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::host
