// The launcher's own start-up for the benchmark: reports once the page's first list_games has
// been answered, then ends.
#include <glib.h>

#include "bench/startup/process_memory.h"
#include "launcher/app/startup.h"

int main(int argc, char** argv) {
  kavro::app::RunHooks hooks;
  hooks.on_call = [](const kavro::host::Call& call) {
    // The idle callback runs once the call's handler has answered the page.
    if (call.name == "list_games") {
      g_idle_add([](gpointer) -> gboolean { kavro::bench::report_ready(); }, nullptr);
    }
  };
  kavro::app::run(argc, argv, hooks);
}
