// The start-up benchmark's driver (run it under Xvfb, from a Release build): starts the
// launcher (a fresh launcher home each time) and the bare web view alternately, a few rounds,
// timing each from its start to its "ready" line, and prints the medians' ratio and the peak
// memory of each with its web process:
//   startup_vs_bare_webview: launcher time / bare time (target at most 1.3)
//   startup_peak_rss_mib: launcher with its web process, and the ratio to the bare window's
//     (target at most 1.2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  double ms = 0;
  double rss_mib = 0;
};

std::optional<Sample> measure(const std::string& program,
                              const std::map<std::string, std::optional<std::string>>& env) {
  const auto start = std::chrono::steady_clock::now();
  kavro::test_support::ChildProcess child({program}, env);
  const auto line = child.first_line(60s);
  const auto end = std::chrono::steady_clock::now();
  if (!line || !line->starts_with("ready ")) {
    std::fprintf(stderr, "%s did not report: %s\n", program.c_str(), child.error_output().c_str());
    return std::nullopt;
  }
  child.wait(10s);
  std::istringstream fields(line->substr(6));
  long own = 0, web = 0;
  fields >> own >> web;
  return Sample{std::chrono::duration<double, std::milli>(end - start).count(),
                static_cast<double>(own + web) / 1024.0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string folder = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
  // Xvfb has no GPU, and as root WebKit cannot make its sandbox: the same switches for both.
  std::map<std::string, std::optional<std::string>> env{
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
  std::vector<double> launcher_ms, bare_ms, launcher_rss, bare_rss;
  for (int round = 0; round < rounds; ++round) {
    kavro::test_support::TempFolder home;
    auto launcher_env = env;
    launcher_env["KAVRO_LAUNCHER_HOME"] = (home.path() / "home").string();
    launcher_env["KAVRO_HOME"] = (home.path() / "profile").string();
    launcher_env["XDG_RUNTIME_DIR"] = home.path().string();
    auto launcher = measure(folder + "startup_launcher", launcher_env);
    auto bare = measure(folder + "startup_bare_webview", env);
    if (!launcher || !bare) return 1;
    launcher_ms.push_back(launcher->ms);
    bare_ms.push_back(bare->ms);
    launcher_rss.push_back(launcher->rss_mib);
    bare_rss.push_back(bare->rss_mib);
    std::printf("round %d: launcher %.0f ms %.1f MiB, bare %.0f ms %.1f MiB\n", round + 1,
                launcher->ms, launcher->rss_mib, bare->ms, bare->rss_mib);
  }
  const double time_ratio = median(launcher_ms) / median(bare_ms);
  const double rss = median(launcher_rss);
  std::printf("launcher_startup_ms: %.0f\n", median(launcher_ms));
  std::printf("bare_webview_startup_ms: %.0f\n", median(bare_ms));
  std::printf("bare_webview_peak_rss_mib: %.1f\n", median(bare_rss));
  std::printf("startup_peak_rss_vs_bare: %.2f\n", rss / median(bare_rss));
  std::printf("startup_vs_bare_webview: %.2f\n", time_ratio);
  std::printf("startup_peak_rss_mib: %.1f\n", rss);
  return 0;
}
