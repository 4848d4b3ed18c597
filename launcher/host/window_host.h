// The launcher's window: a GTK 3 window holding one WebKitGTK web view that shows the embedded
// page from the "kavro" scheme, with the command bridge as the script message handler "kavro"
// (`window.webkit.messageHandlers.kavro.postMessage({cmd, args})`, whose promise always
// resolves with {"ok": true, "value": V} or {"ok": false, "error": E}).
//
// Only the page that this host loaded may use the bridge: the view never navigates away from
// the page's own origin, and a message counts only when it carries the key that the host's
// user script gives the top frame alone; anything else is refused.
//
// A file the page offers as a download is saved where the tester says (save_download.h). The
// window, the view and GTK's own parts (lists, tooltips, dialogs) follow the page's dark look.
//
// Threads: create, run and every member on the GTK main thread only, except that replies
// handed to call handlers may be answered from any thread.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/host/assets.h"
#include "launcher/host/bridge.h"
#include "launcher/host/settings.h"

namespace kavro::host {

struct WindowHostOptions {
  std::span<const Asset> assets;
  WindowSettings window = kMainWindow;
  // Tried in order after the window's own commands.
  std::vector<CallHandler> handlers;
  // Sees each call of the page before it is handled (test programs).
  std::function<void(const Call&)> observer;
};

class WindowHost {
 public:
  // Opens the display (gtk_init_check) when that was not done yet and builds the window, not
  // yet shown. Fails with a short text when there is no display.
  [[nodiscard]] static std::expected<std::unique_ptr<WindowHost>, std::string> create(
      WindowHostOptions options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Shows the window on the page and runs the GTK main loop until the window is closed.
  void run();

  // Sends {event, payload} to the page as the "kavro:host-event" DOM event; events sent before
  // the page finished loading wait for it.
  void emit(std::string_view event, const Json& payload);

  // Leaves the minimized state and asks for the keyboard focus; failures are ignored.
  void present();

  // Closes the window, which ends run().
  void close();

  // The policy that every response of the page's scheme carries.
  static std::string policy();

  struct Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::host
