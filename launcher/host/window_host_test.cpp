// The window host on a real display (run under xvfb-run): the window's settings, the embedded
// page, the bridge from the top frame and its refusal of an inner frame, host events, and the
// page's close command.
#include "launcher/host/window_host.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "launcher/broker/campaign_directory.h"
#include "launcher/broker/code_calls.h"
#include "launcher/host/test_page_assets.h"
#include "launcher/host/window_test_support.h"
#include "launcher/host/worker_pool.h"
#include "tests/support/temp_folder.h"

namespace kavro::host {
namespace {

using test_support::command_output;

// JSON equal as values, whatever the order of object keys.
nlohmann::json value(const Json& json) {
  return nlohmann::json::parse(json.dump());
}
nlohmann::json value(const char* text) {
  return nlohmann::json::parse(text);
}

struct Observed {
  std::optional<Json> report;
  std::optional<Json> event;
  std::string geometry;
  std::string motif_hints;
  long screenshot_colours = 0;
  bool timed_out = false;
};

TEST(WindowHost, ShowsThePageAndAnswersOnlyItsTopFrame) {
  test_support::use_software_web_view();
  Observed seen;
  WindowHost* window = nullptr;
  // The launcher's own commands over an empty launcher home.
  kavro::test_support::TempFolder folder;
  commands::AppState state{records::GameStore(folder.path() / "games.json"),
                           "http://127.0.0.1:9/",
                           records::TesterProfileStore(folder.path() / "profile"),
                           broker::new_broker_client(),
                           {},
                           std::make_shared<commands::InstallRegistry>(),
                           std::make_shared<broker::HttpCampaignDirectory>(
                               "http://127.0.0.1:9/", broker::new_broker_client())};
  WorkerPool tasks;
  std::vector<CallHandler> handlers{[&](Call& call) {
    if (call.name == "test.echo") {
      call.reply->resolve(call.arguments);
    } else if (call.name == "test.report") {
      seen.report = call.arguments;
      call.reply->resolve(Json());
      window->emit("deep-link://new-url", Json::array({"divuvuzoz://code/AB12"}));
    } else if (call.name == "test.event") {
      seen.event = call.arguments;
      call.reply->resolve(Json());
      // Let the page paint its last line, then look at the screen and close from the page.
      g_timeout_add(
          500,
          [](gpointer data) -> gboolean {
            auto* seen = static_cast<Observed*>(data);
            const std::string id =
                command_output("xdotool search --onlyvisible --name '^Kavro Launcher$' | head -n1");
            seen->geometry = command_output("xwininfo -id " + id + " | grep -E 'Width|Height'");
            seen->motif_hints = command_output("xprop -id " + id + " _MOTIF_WM_HINTS");
            seen->screenshot_colours =
                test_support::screenshot(std::string(KAVRO_ARTIFACT_DIR) + "/window_host_page.png");
            // A click on the page's own close button (top right of its title bar).
            command_output(
                "xdotool search --onlyvisible --name '^Kavro Launcher$' | head -n1 | "
                "xargs -I{} xdotool mousemove --window {} 977 22 click 1");
            return G_SOURCE_REMOVE;
          },
          &seen);
    } else {
      return commands::handle_invoke(state, tasks, call);
    }
    return true;
  }};
  auto host = WindowHost::create({test_page_assets(), kMainWindow, handlers, nullptr});
  ASSERT_TRUE(host.has_value()) << host.error();
  window = host->get();
  const guint timeout = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<WindowHost*, Observed*>*>(data);
        pair->second->timed_out = true;
        pair->first->close();
        return G_SOURCE_REMOVE;
      },
      new std::pair<WindowHost*, Observed*>(window, &seen));
  window->run();  // ends when the page's close button closed the window
  EXPECT_FALSE(seen.timed_out);
  if (!seen.timed_out) g_source_remove(timeout);

  ASSERT_TRUE(seen.report.has_value());
  const Json& report = *seen.report;
  EXPECT_EQ(value(report["listGames"]), value(R"({"ok":true,"value":[]})"));
  EXPECT_EQ(value(report["invalidArgs"]),
            value(R"({"ok":false,"error":"invalid args `deleteFiles` for command `remove_game`: )"
                  R"(command remove_game missing required key deleteFiles"})"));
  EXPECT_EQ(value(report["play"]), value(R"({"ok":false,"error":"Command Play not found"})"));
  EXPECT_EQ(value(report["echo"]), value(R"({"ok":true,"value":{"text":"héllo"}})"));
  EXPECT_EQ(report["location"], "kavro://app/index.html");
  EXPECT_EQ(report["inlineScriptRan"], false) << "the policy allows no inline script";
  EXPECT_EQ(report["fetchBlocked"], true) << "the policy lets the page reach no network";
  EXPECT_EQ(value(report["frame"]),
            value(R"({"ok":false,"error":"the bridge answers only the launcher's page"})"));
  ASSERT_TRUE(seen.event.has_value());
  EXPECT_EQ(value(*seen.event),
            value(R"({"event":"deep-link://new-url","payload":["divuvuzoz://code/AB12"]})"));
  EXPECT_NE(seen.geometry.find("Width: 1000"), std::string::npos) << seen.geometry;
  EXPECT_NE(seen.geometry.find("Height: 680"), std::string::npos) << seen.geometry;
  // Motif hints: flags 2 (decorations given), then decorations 0.
  EXPECT_NE(seen.motif_hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << seen.motif_hints;
  EXPECT_GT(seen.screenshot_colours, 10) << "the screenshot is blank";
}

}  // namespace
}  // namespace kavro::host
