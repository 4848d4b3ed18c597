// The launcher itself on a display (run under xvfb-run), through kavro-launcher-probe: the
// window on the embedded page, its first frames, the page's close command, second launches, a
// stale instance socket, restart and the self-update from a loopback feed.
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/host/updater_test_support.h"
#include "launcher/host/window_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

// Last, as its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using host::test_support::command_output;
using test_support::ChildProcess;

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override { host::test_support::use_software_web_view(); }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {},
                                       bool restart = false) {
    arguments.insert(arguments.begin(), program_.string());
    std::map<std::string, std::optional<std::string>> env = extra_env_;
    env.insert({{"KAVRO_LAUNCHER_HOME", (folder_.path() / "home").string()},
                {"KAVRO_HOME", (folder_.path() / "profile").string()},
                {"KAVRO_LAUNCHER_BROKER_URL", "http://127.0.0.1:9/"},
                {"XDG_RUNTIME_DIR", folder_.path().string()},  // the instance socket: one per test
                {"KAVRO_PROBE_LOG", log_path().string()},
                {"KAVRO_PROBE_RESTARTED", std::nullopt},
                {"KAVRO_PROBE_RESTART", std::nullopt}});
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

  kavro::test_support::TempFolder folder_;
  std::filesystem::path program_ = KAVRO_PROBE_PATH;
  std::map<std::string, std::optional<std::string>> extra_env_;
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
      host::test_support::screenshot(std::string(KAVRO_ARTIFACT_DIR) + "/launcher_window.png");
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

// The page's background, --bg of its stylesheet, as 0 to 255 per channel.
std::array<int, 3> page_background() {
  std::ifstream css(KAVRO_PAGE_STYLESHEET);
  const std::string text{std::istreambuf_iterator<char>(css), {}};
  constexpr std::string_view kKey = "--bg: #";
  const auto at = text.find(kKey);
  if (at == std::string::npos) return {-1, -1, -1};
  const long rgb = std::stol(text.substr(at + kKey.size(), 6), nullptr, 16);
  return {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
          static_cast<int>(rgb & 0xff)};
}

// One frame of a window's area of the screen: its mean brightness (0 to 255) and the share of
// its pixels lighter than `than` in some channel by more than a step of rounding. With `keep`,
// the frame is written there as a PPM image.
struct Frame {
  std::chrono::milliseconds at{};
  double mean = 0;
  double lighter = 0;
};

Frame sample(Display* display, const XWindowAttributes& area, const std::array<int, 3>& than,
             const std::string& keep = {}) {
  Frame frame;
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                            AllPlanes, ZPixmap);
  if (!image) return frame;
  std::ofstream ppm;
  if (!keep.empty()) {
    ppm.open(keep, std::ios::binary);
    ppm << "P6\n" << area.width << " " << area.height << "\n255\n";
  }
  long lighter = 0;
  double sum = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      // Xvfb's 24-bit screens hold a pixel in 32 bits; XGetPixel is too slow for every frame.
      const unsigned long pixel = image->bits_per_pixel == 32
                                      ? *reinterpret_cast<const std::uint32_t*>(
                                            image->data + y * image->bytes_per_line + x * 4)
                                      : XGetPixel(image, x, y);
      const std::array<int, 3> rgb{static_cast<int>(pixel >> 16 & 0xff),
                                   static_cast<int>(pixel >> 8 & 0xff),
                                   static_cast<int>(pixel & 0xff)};
      lighter += rgb[0] > than[0] + 2 || rgb[1] > than[1] + 2 || rgb[2] > than[2] + 2;
      sum += (rgb[0] + rgb[1] + rgb[2]) / 3.0;
      if (ppm.is_open()) {
        for (int channel : rgb) ppm.put(static_cast<char>(channel));
      }
    }
  }
  const double pixels = static_cast<double>(area.width) * area.height;
  frame.mean = sum / pixels;
  frame.lighter = lighter / pixels;
  XDestroyImage(image);
  return frame;
}

// A listed window can be gone by the time it is looked at, as GTK makes and drops windows while
// it starts: Xlib's own handler would end the test at such an error.
int pass_over_x_error(Display*, XErrorEvent*) {
  return 0;
}

// The launcher's top-level window once the X server shows it, or 0.
Window viewable_launcher(Display* display) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  XSync(display, False);
  const auto previous = XSetErrorHandler(pass_over_x_error);
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::string_view(name) == "Kavro Launcher" &&
          XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  if (children) XFree(children);
  return found;
}

// From the moment it maps, the window shows the page's dark background and nothing lighter:
// no white or grey frame before the page paints, and no frame lighter than the painted page.
TEST_F(LauncherWindow, FirstFramesShowThePagesBackground) {
  const auto background = page_background();
  ASSERT_GE(background[0], 0) << "no --bg in " << KAVRO_PAGE_STYLESHEET;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto launcher = launch();
  Window window = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(window = viewable_launcher(display)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(window, 0u) << launcher->error_output();
  XWindowAttributes area;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &area));
  const auto mapped = std::chrono::steady_clock::now();
  std::filesystem::create_directories(KAVRO_ARTIFACT_DIR);
  std::vector<Frame> frames;
  while (std::chrono::steady_clock::now() - mapped < 3s) {
    frames.push_back(sample(
        display, area, background,
        frames.empty() ? std::string(KAVRO_ARTIFACT_DIR) + "/first_frame.ppm" : std::string()));
    frames.back().at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - mapped);
  }
  ASSERT_TRUE(wait_for("call list_games")) << launcher->error_output();
  const Frame painted =
      sample(display, area, background, std::string(KAVRO_ARTIFACT_DIR) + "/painted_frame.ppm");
  XCloseDisplay(display);
  ASSERT_GT(frames.size(), 10u);
  EXPECT_GT(painted.lighter, 0.0) << "the page has painted";
  const double bare = (background[0] + background[1] + background[2]) / 3.0;
  EXPECT_NEAR(frames.front().mean, bare, 40) << "the first frame is about the page's colour";
  for (const auto& frame : frames) {
    EXPECT_LE(frame.mean, std::max(painted.mean, bare) + 4)
        << "a frame " << frame.at.count()
        << " ms after mapping is lighter than the page: " << frame.lighter * 100
        << "% of its pixels are lighter than its background";
  }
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

// The launcher installed in a folder of the test's own, its self-update pointed at a loopback
// feed and a key made for the test, as the test flavour's settings allow.
class LauncherUpdate : public LauncherWindow {
 protected:
  void SetUp() override {
    LauncherWindow::SetUp();
    keys_ = host::test_support::MinisignPair::make(folder_.path(), "update");
    program_ = folder_.path() / "bin" / "kavro-launcher";
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file(KAVRO_PROBE_PATH, program_);
    installed_ = host::test_support::slurp(program_);
    extra_env_ = {{"KAVRO_PROBE_UPDATE_ENDPOINT", feed_.url("/")},
                  {"KAVRO_PROBE_UPDATE_PUBKEY", keys_.public_base64}};
  }

  // The feed offers `offered`; the package it serves is the installed launcher with `carried`
  // in its version marker, validly signed by the test's key.
  void offer(const std::string& offered, const std::string& carried) {
    package_ = host::test_support::with_version(installed_, carried);
    const auto file = folder_.path() / "package";
    ASSERT_TRUE(write_file(file, package_));
    const std::string signature = keys_.sign(file, carried);
    const std::string feed_path = "/launcher/linux-" + host::machine_arch() + "/";
    feed_.reply(feed_path + KAVRO_VERSION,
                {.body = json::Value{{"version", offered},
                                     {"url", feed_.url("/package")},
                                     {"signature", host::test_support::base64(signature)},
                                     {"notes", "Faster installs"}}
                             .dump()});
    feed_.reply(feed_path + offered, {.status = 204});
    feed_.reply("/package", {.body = package_});
  }

  // Shows the banner, takes a screenshot of it and presses its install button.
  void install_from_the_banner(const std::string& shot) {
    ASSERT_TRUE(wait_for("call host.updater.check"));
    std::this_thread::sleep_for(1500ms);  // the answer, then the banner's paint
    const auto windows = visible_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_GT(host::test_support::screenshot(std::string(KAVRO_ARTIFACT_DIR) + "/" + shot), 10);
    command_output("xdotool mousemove --window " + windows[0] + " " + kInstallButton + " click 1");
    ASSERT_TRUE(wait_for("call host.updater.download_and_install", 1, 10s));
  }

  std::size_t package_downloads() const {
    std::size_t n = 0;
    for (const auto& request : feed_.requests()) n += request.path == "/package";
    return n;
  }

  // Where the update banner's button sits in the window (x y), as the screenshots show.
  static constexpr const char* kInstallButton = "763 625";

  kavro::test_support::LoopbackServer feed_;
  host::test_support::MinisignPair keys_;
  std::string installed_;
  std::string package_;
};

TEST_F(LauncherUpdate, InstallsANewerLauncherAndRestartsIntoIt) {
  const std::string newer = host::test_support::newer_version();
  ASSERT_NO_FATAL_FAILURE(offer(newer, newer));
  auto launcher = launch();
  ASSERT_NO_FATAL_FAILURE(install_from_the_banner("launcher_update_offered.png"));
  ASSERT_TRUE(wait_for("version " + newer, 1, 90s)) << launcher->error_output();
  ASSERT_TRUE(wait_for("call list_games", 2)) << launcher->error_output();
  std::this_thread::sleep_for(1s);
  host::test_support::screenshot(std::string(KAVRO_ARTIFACT_DIR) +
                                 "/launcher_update_restarted.png");

  EXPECT_TRUE(host::test_support::slurp(program_) == package_) << "the new program is in place";
  EXPECT_EQ(count("start " + std::to_string(launcher->pid())), 2u) << "restarted in place";
  EXPECT_EQ(count("call host.process.restart"), 1u);
  bool asked_as_newer = false;  // the new program looks for updates as its own version
  for (const auto& request : feed_.requests())
    asked_as_newer |= request.path.ends_with("/" + newer);
  EXPECT_TRUE(asked_as_newer);
  EXPECT_EQ(visible_windows().size(), 1u);
  EXPECT_TRUE(launcher->wait(0ms) == std::nullopt);
}

TEST_F(LauncherUpdate, OlderLauncherOfferedAsNewerLeavesTheProgramAsItWas) {
  ASSERT_NO_FATAL_FAILURE(
      offer(host::test_support::newer_version(), host::test_support::older_version()));
  auto launcher = launch();
  ASSERT_NO_FATAL_FAILURE(install_from_the_banner("launcher_update_downgrade_offered.png"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (package_downloads() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(package_downloads(), 1u);
  std::this_thread::sleep_for(3s);  // the refusal reaches the banner
  host::test_support::screenshot(std::string(KAVRO_ARTIFACT_DIR) + "/launcher_update_refused.png");

  EXPECT_TRUE(host::test_support::slurp(program_) == installed_) << "the program was changed";
  EXPECT_EQ(count("call host.process.restart"), 0u);
  EXPECT_EQ(count("version " KAVRO_VERSION), 1u) << "the launcher did not start again";
  EXPECT_TRUE(launcher->wait(0ms) == std::nullopt);
}

}  // namespace
}  // namespace kavro::app
