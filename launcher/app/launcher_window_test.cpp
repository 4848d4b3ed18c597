// The launcher itself on a display (run under xvfb-run), through kavro-launcher-probe: the
// window on the embedded page, the page's close command, second launches, a stale instance
// socket and restart.
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/app/child_process.h"
#include "launcher/host/window_test_support.h"
#include "tests/support/temp_folder.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using host::testing::command_output;
using testing::ChildProcess;

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override { host::testing::use_software_web_view(); }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {},
                                       bool restart = false) {
    arguments.insert(arguments.begin(), KAVRO_PROBE_PATH);
    std::map<std::string, std::optional<std::string>> env{
        {"KAVRO_LAUNCHER_HOME", (folder_.path() / "home").string()},
        {"KAVRO_HOME", (folder_.path() / "profile").string()},
        {"KAVRO_LAUNCHER_BROKER_URL", "http://127.0.0.1:9/"},
        {"XDG_RUNTIME_DIR", folder_.path().string()},  // the instance socket: one per test
        {"KAVRO_PROBE_LOG", log_path().string()},
        {"KAVRO_PROBE_RESTARTED", std::nullopt},
        {"KAVRO_PROBE_RESTART", std::nullopt}};
    if (restart) env["KAVRO_PROBE_RESTART"] = "1";
    return std::make_unique<ChildProcess>(arguments, env);
  }

  std::filesystem::path log_path() const { return folder_.path() / "probe.log"; }

  std::vector<std::string> log() const {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& entry : log()) n += entry == line;
    return n;
  }
  // Waits until the log holds `line` `times` times.
  bool wait_for(std::string_view line, std::size_t times = 1, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(line) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::vector<std::string> visible_windows() {
    std::istringstream ids(
        command_output("xdotool search --onlyvisible --name '^Kavro Launcher$'"));
    std::vector<std::string> out;
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }

  kavro::testing::TempFolder folder_;
};

TEST_F(LauncherWindow, OneUndecoratedWindowOnThePageThatClosesWithStatus0) {
  auto launcher = launch();
  ASSERT_TRUE(wait_for("call list_games")) << launcher->error_output();
  std::this_thread::sleep_for(1s);  // the first paint after the answer
  const auto windows = visible_windows();
  ASSERT_EQ(windows.size(), 1u);
  const std::string geometry = command_output("xwininfo -id " + windows[0]);
  EXPECT_NE(geometry.find("Width: 1000"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 680"), std::string::npos) << geometry;
  EXPECT_NE(command_output("xprop -id " + windows[0] + " _MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"),
            std::string::npos);
  const long colours =
      host::testing::screenshot(std::string(KAVRO_ARTIFACT_DIR) + "/launcher_window.png");
  EXPECT_GT(colours, 10) << "the screenshot is blank";

  // Pressing on the title bar's empty middle and moving moves the window; a press on one of
  // its buttons does not start a move.
  const auto position = [&] {
    const std::string info = command_output("xwininfo -id " + windows[0]);
    return info.substr(info.find("Absolute upper-left X"), 60);
  };
  const std::string before = position();
  command_output("xdotool mousemove --window " + windows[0] + " 500 22 mousedown 1");
  EXPECT_TRUE(wait_for("call host.window.start_dragging", 1, 10s));
  std::this_thread::sleep_for(300ms);
  command_output("xdotool mousemove_relative --sync 60 40; sleep 0.3; xdotool mouseup 1");
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(position(), before) << "the window did not move";

  // The page's own close button, at the right end of its title bar.
  command_output("xdotool mousemove --window " + windows[0] + " 977 22 click 1");
  EXPECT_EQ(launcher->wait(20s), 0) << launcher->error_output();
  EXPECT_EQ(count("call host.window.close"), 1u);
  EXPECT_EQ(count("call host.window.start_dragging"), 1u);
}

TEST_F(LauncherWindow, SecondLaunchesHandOverAndEnd) {
  auto first = launch();
  ASSERT_TRUE(wait_for("call list_games")) << first->error_output();

  auto plain = launch();
  EXPECT_EQ(plain->wait(10s), 0) << plain->error_output();

  auto linked = launch({"divuvuzoz://code/ABCD-1234"});
  EXPECT_EQ(linked->wait(10s), 0) << linked->error_output();
  EXPECT_TRUE(wait_for(R"(event deep-link://new-url ["divuvuzoz://code/ABCD-1234"])", 1, 10s));

  auto two = launch({"divuvuzoz://code/ABCD-1234", "--extra"});
  EXPECT_EQ(two->wait(10s), 0) << two->error_output();
  auto other_scheme = launch({"https://example.com/"});
  EXPECT_EQ(other_scheme->wait(10s), 0) << other_scheme->error_output();

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible_windows().size(), 1u);
  EXPECT_EQ(count(R"(event deep-link://new-url ["divuvuzoz://code/ABCD-1234"])"), 1u);
  std::size_t events = 0;
  for (const auto& line : log()) events += line.starts_with("event ");
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(count("call list_games"), 1u) << "no second launch ran a page of its own";
  EXPECT_TRUE(first->wait(0ms) == std::nullopt) << "the first launcher still runs";
}

TEST_F(LauncherWindow, LinkOnTheFirstCommandLineIsSentToThePage) {
  auto launcher = launch({"divuvuzoz://code/FIRST"});
  ASSERT_TRUE(wait_for("call list_games")) << launcher->error_output();
  EXPECT_EQ(count(R"(event deep-link://new-url ["divuvuzoz://code/FIRST"])"), 1u);
}

TEST_F(LauncherWindow, KilledLauncherDoesNotBlockTheNext) {
  auto first = launch();
  ASSERT_TRUE(wait_for("call list_games")) << first->error_output();
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), 128 + SIGKILL);

  auto next = launch();
  EXPECT_TRUE(wait_for("call list_games", 2)) << next->error_output();
  EXPECT_TRUE(next->wait(0ms) == std::nullopt);
}

TEST_F(LauncherWindow, RestartRunsTheProgramAgainWithItsArguments) {
  auto launcher = launch({"--from-test", "two words"}, true);
  ASSERT_TRUE(wait_for("call list_games", 2)) << launcher->error_output();
  const std::string start = "start " + std::to_string(launcher->pid()) + " --from-test two words";
  EXPECT_EQ(count(start), 2u);  // execv keeps the process id
  EXPECT_EQ(visible_windows().size(), 1u);
}

}  // namespace
}  // namespace kavro::app
