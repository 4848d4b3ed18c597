// A child process runs install and is killed with SIGKILL at random moments while it downloads,
// assembles and commits; each time a new run must finish the build exactly, without fetching a
// chunk that was already staged.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/file_ops.h"
#include "core/common/text.h"
#include "core/install/detail/install_state.h"
#include "core/install/install.h"
#include "core/install/install_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/install_fixture.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::seeded_bytes;
using test_support::Tree;
using ::testing::IsEmpty;

constexpr const char* kChildDir = "KAVRO_CRASH_CHILD_DIR";

// Builds 1, 2 and 3. Build 3 undoes some of 2's changes, changes other files, and brings back
// a file that 2 removed while dropping one that 2 added: planned against 1's manifest instead of
// 2's, it would keep bytes of 2.
test_support::Tree game(int build) {
  Tree t;
  for (int i = 0; i < 40; ++i) {
    // A third of the files change between builds, a few come and go.
    int version = i % 3 == 0 ? build : 1;
    if (build == 3) version = (i % 3 == 0 && i % 2 == 0) ? 1 : i % 3 == 1 ? 3 : version;
    if ((i == 7 && build == 2) || (i == 8 && build != 2)) continue;
    t["data/part" + std::to_string(i) + ".pak"] =
        seeded_bytes(static_cast<std::uint32_t>(i * 10 + version), 20'000 + i * 3'000, i % 2 == 0);
  }
  t["Game.exe"] = seeded_bytes(static_cast<std::uint32_t>(500 + build), 300'000, false);
  t["empty.cfg"] = "";
  return t;
}

// Run in the child: installs the release named by the environment and writes each phase it
// reaches to a file beside the install folder.
TEST(InstallCrash, Child) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "started only by InstallCrash.KilledAtRandomMoments";
  const fs::path root = fs::path(dir).parent_path();
  const auto release =
      json::read_text<session_format::BuildRelease>(read_file(root / "release.json").value());
  ASSERT_TRUE(release);
  TrustedKeys keys;
  const auto key = text::hex_decode(read_file(root / "key").value()).value();
  std::copy(key.begin(), key.end(), keys["studio-key"].begin());
  const InstallRequest request{
      .install_dir = dir,
      .project_id = "proj",
      .branch = "main",
      .http = s3::new_http_client(s3::kLauncherUserAgent, s3::kLauncherConnectTimeout,
                                  s3::kLauncherStall),
      .trusted_keys = keys,
      .parallelism = 4,
  };
  test_support::StoreBuildSource source(read_file(root / "url").value(), *release);
  Phase last = Phase::kChecking;
  const auto mark = [&](std::string_view what) {
    ASSERT_TRUE(replace_file(root / "phase", ".tmp", what));
  };
  mark("checking");
  const auto report = install(request, source, new_cancel_flag(), [&](const Progress& p) {
    if (p.phase == last) return;
    last = p.phase;
    mark(p.phase == Phase::kDownloading ? "downloading" : "applying");
  });
  ASSERT_TRUE(report) << install_error_message(report.error());
  mark("done");
}

std::string read_phase(const fs::path& root) {
  return read_file(root / "phase").value_or("");
}

std::unique_ptr<test_support::ChildProcess> spawn_child(const fs::path& dir) {
  return std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=InstallCrash.Child"},
      std::map<std::string, std::optional<std::string>>{{kChildDir, dir.string()}});
}

std::set<std::string> staged_chunks(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(layout::staging_dir(dir), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 64) out.insert(name);
  }
  return out;
}

TEST(InstallCrash, KilledAtRandomMoments) {
  test_support::InstallFixture fx;
  const auto a = fx.publish(game(1), "build-a", 1, 16384);
  const auto b = fx.publish(game(2), "build-b", 2, 16384);
  const auto c = fx.publish(game(3), "build-c", 3, 16384);
  const fs::path root = fx.root();
  const auto key = fx.keys().at("studio-key");
  ASSERT_TRUE(write_file(root / "key", text::hex_lower(std::span<const std::uint8_t>(key))));
  ASSERT_TRUE(write_file(root / "url", fx.base_url()));
  ASSERT_TRUE(write_file(root / "release.json", json::to_pretty(b.release)));

  // An install folder holding build A, copied for every run that updates.
  const fs::path template_dir = fx.install_dir();
  {
    test_support::StoreBuildSource source(fx.base_url(), a.release);
    ASSERT_TRUE(install(fx.request(), source, new_cancel_flag(), [](const Progress&) {}));
  }

  const auto prepare = [&](int run) {
    const fs::path dir = root / ("run-" + std::to_string(run));
    fs::remove_all(dir);
    if (run % 4 == 3) {
      fs::create_directories(dir);  // a first install
    } else {
      fs::copy(template_dir, dir, fs::copy_options::recursive);
    }
    fs::remove(root / "phase");
    return dir;
  };
  const auto run_child = [](const fs::path& dir) {
    auto child = spawn_child(dir);
    EXPECT_GT(child->pid(), 0);
    return child;
  };

  // Calibrate: when one child run reaches each phase.
  const std::vector<std::string> phases = {"checking", "downloading", "applying", "done"};
  std::map<std::string, std::chrono::steady_clock::time_point> reached;
  {
    prepare(0);
    const auto child = run_child(root / "run-0");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!reached.contains("done") && std::chrono::steady_clock::now() < deadline) {
      const std::string phase = read_phase(root);
      if (!phase.empty() && !reached.contains(phase)) {
        reached[phase] = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(100us);
    }
    child->wait(120s);
    ASSERT_TRUE(reached.contains("downloading") && reached.contains("applying") &&
                reached.contains("done"));
  }
  const std::map<std::string, std::chrono::steady_clock::duration> lasts = {
      {"downloading", reached["applying"] - reached["downloading"]},
      {"applying", reached["done"] - reached["applying"]},
  };

  std::mt19937 rng(20261216);
  std::map<std::string, int> killed_in;
  constexpr int kRuns = 48;
  for (int run = 1; run <= kRuns; ++run) {
    // Every third run is followed by a newer release than the one killed.
    const bool newer = run % 3 == 0;
    SCOPED_TRACE("run " + std::to_string(run) + (newer ? ", then release C" : ""));
    const fs::path dir = prepare(run);
    const auto child = run_child(dir);
    // Wait for the phase this run aims at, then kill at a random moment within it.
    const std::string target = run % 2 == 0 ? "applying" : "downloading";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string phase = read_phase(root);
      if (phase == target || phase == "done") break;
      std::this_thread::sleep_for(50us);
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
        lasts.at(target) * std::uniform_real_distribution<double>(0.0, 1.0)(rng)));
    child->signal(SIGKILL);
    child->wait(60s);
    ++killed_in[read_phase(root)];

    const std::set<std::string> staged = staged_chunks(dir);
    const std::size_t seen = fx.server().requests().size();
    InstallRequest request = fx.request();
    request.install_dir = dir;
    const auto& next = newer ? c : b;
    test_support::StoreBuildSource source(fx.base_url(), next.release);
    const auto report = install(request, source, new_cancel_flag(), [](const Progress&) {});
    ASSERT_TRUE(report) << install_error_message(report.error());
    EXPECT_THAT(test_support::tree_differences(test_support::read_tree(dir), game(newer ? 3 : 2)),
                IsEmpty());
    const auto state = load_install_state(dir).value();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->seq, next.release.seq);
    EXPECT_EQ(state->manifest, next.manifest);
    const auto requests = fx.server().requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      if (path.starts_with("/chunks/")) {
        EXPECT_FALSE(staged.contains(path.substr(8))) << path;
      }
    }
    fs::remove_all(dir);
  }
  // The kills covered both the download and the assembly or commit.
  EXPECT_GT(killed_in["downloading"], 0);
  EXPECT_GT(killed_in["applying"], 0);
  std::string seen_phases;
  for (const auto& [phase, count] : killed_in)
    seen_phases += phase + "=" + std::to_string(count) + " ";
  RecordProperty("killed_in", seen_phases);
  std::cout << "killed in: " << seen_phases << "\n";
}

}  // namespace
}  // namespace kavro::install
