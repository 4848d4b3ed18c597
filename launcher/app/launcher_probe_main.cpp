// kavro-launcher-probe: the launcher's own run with a record of what happened, for the window
// tests. Each line appended to $KAVRO_PROBE_LOG is one of
//   start <pid> <arguments after the program, separated by spaces>
//   version <the version this program's marker holds>
//   call <name>
//   event <name> <payload as JSON>
// With KAVRO_PROBE_RESTART=1 the first run restarts itself (as the page's restart command
// does) once the page has listed the games. KAVRO_PROBE_UPDATE_ENDPOINT and
// KAVRO_PROBE_UPDATE_PUBKEY, when set, are the self-update's feed and key: the test flavour's
// own, so that no test key is ever built into the launcher. Without a feed it has none.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/app/startup.h"
#include "launcher/host/process.h"
#include "launcher/host/version_marker.h"

namespace {

void record(const std::string& line) {
  const char* path = std::getenv("KAVRO_PROBE_LOG");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string start = "start " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  record(start);
  record("version " + kavro::host::running_version());
  static bool restart = std::getenv("KAVRO_PROBE_RESTART") != nullptr &&
                        std::getenv("KAVRO_PROBE_RESTARTED") == nullptr;
  kavro::app::RunHooks hooks;
  hooks.update_settings = [](kavro::host::UpdaterSettings& settings) {
    // Only the feed a test gives: the built-in update host is never asked.
    const char* endpoint = std::getenv("KAVRO_PROBE_UPDATE_ENDPOINT");
    settings.endpoint = endpoint ? endpoint : "";
    if (const char* key = std::getenv("KAVRO_PROBE_UPDATE_PUBKEY")) settings.public_key = key;
  };
  hooks.on_call = [](const kavro::host::Call& call) {
    record("call " + call.name);
    if (call.name == "list_games" && restart) {
      restart = false;
      setenv("KAVRO_PROBE_RESTARTED", "1", 1);
      g_idle_add(
          [](gpointer) -> gboolean {
            auto failed = kavro::host::restart_process();
            record("restart failed: " + failed.error());
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  };
  hooks.on_event = [](std::string_view event, const kavro::host::Json& payload) {
    record("event " + std::string(event) + " " + payload.dump());
  };
  kavro::app::run(argc, argv, hooks);
}
