// A simulated power cut at every durable point of a first install and of an update, then a new
// run of the real install on the same folder: each ends with the published build in place and a
// state file that names the build whose files are on disk.
#include <sys/stat.h>

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/text.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/assemble.h"
#include "core/install/detail/install_state.h"
#include "core/install/install.h"
#include "core/install/install_layout.h"
#include "tests/support/install_fixture.h"
#include "tests/support/power_cut_fixture.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using test_support::PowerCutOps;
using test_support::PublishedBuild;
using test_support::seeded_bytes;
using test_support::Tree;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = PowerCutOps::Kind;
using Op = PowerCutOps::Op;

Tree game_a() {
  Tree t;
  for (int i = 0; i < 12; ++i) {
    t["data/part" + std::to_string(i) + ".pak"] =
        seeded_bytes(static_cast<std::uint32_t>(i), 3 * 4096 + 100 * i, i % 2 == 0);
  }
  t["Game.exe"] = seeded_bytes(100, 5 * 4096, false);
  t["gone.txt"] = "removed by the update";
  return t;
}

Tree game_b() {
  Tree t = game_a();
  for (int i = 0; i < 12; i += 3) t["data/part" + std::to_string(i) + ".pak"][10] ^= 1;
  t["Game.exe"].replace(4096, 4, "edit");
  t["new/added.pak"] = seeded_bytes(200, 2 * 4096 + 5, false);
  t.erase("gone.txt");
  return t;
}

// The release after B: some of B's changes undone, a file of A that B removed back, B's added
// file gone and a new one that sorts first. Planned against A instead of B, it would keep B's
// bytes where A and C agree.
Tree game_c() {
  Tree t = game_a();
  for (int i = 1; i < 12; i += 4) t["data/part" + std::to_string(i) + ".pak"][20] ^= 1;
  t["Game.exe"].replace(2 * 4096, 4, "more");
  t["0-first.pak"] = seeded_bytes(300, 4096 + 9, false);
  return t;
}

bool is_chunk_name(std::string_view name) {
  return kavro::text::is_lower_hex(name, 64);
}
bool is_pending_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The n-th call that matches, counted from 1.
std::function<bool(const Op&)> nth(int n, std::function<bool(const Op&)> match) {
  auto seen = std::make_shared<int>(0);
  return [=](const Op& op) { return match(op) && ++*seen == n; };
}

// The first folder flush after a call that matches.
std::function<bool(const Op&)> folder_flush_after(std::function<bool(const Op&)> match) {
  auto armed = std::make_shared<bool>(false);
  return [=](const Op& op) {
    if (match(op)) *armed = true;
    return *armed && op.kind == Kind::kSync && op.folder;
  };
}

bool renamed_to(const Op& op, std::string_view name) {
  return op.kind == Kind::kRename && op.to == name;
}

struct CutPoint {
  const char* name;
  std::function<bool(const Op&)> (*make)();
  bool before = false;  // the cut comes before the call `make` matches, not after it
};

const CutPoint kCutPoints[] = {
    {"after some chunks are written, staged or in place",
     [] {
       return nth(3, [](const Op& op) {
         return op.kind == Kind::kWrite || (op.kind == Kind::kRename && is_chunk_name(op.to));
       });
     }},
    {"after the assembly",
     [] {
       return nth(1, [](const Op& op) {
         return op.kind == Kind::kCreate && op.name.starts_with("journal.");
       });
     },
     true},
    {"after the journal's rename, before its folder is flushed",
     [] { return nth(1, [](const Op& op) { return renamed_to(op, "journal.json"); }); }},
    {"after the journal is written",
     [] {
       return folder_flush_after([](const Op& op) { return renamed_to(op, "journal.json"); });
     }},
    {"in the middle of the replay",
     [] {
       return nth(
           2, [](const Op& op) { return op.kind == Kind::kRename && is_pending_name(op.name); });
     }},
    {"after the state's rename, before the journal is deleted",
     [] { return nth(1, [](const Op& op) { return renamed_to(op, "state.json"); }); }},
    {"after the journal's deletion, before the folder is flushed",
     [] {
       return nth(
           1, [](const Op& op) { return op.kind == Kind::kUnlink && op.name == "journal.json"; });
     }},
    {"after the state is saved and the journal deleted",
     [] { return folder_flush_after([](const Op& op) { return renamed_to(op, "state.json"); }); }},
};

const CutPoint kAfterAChunkIsStaged = {
    "after a chunk is staged", [] {
      return nth(1, [](const Op& op) { return op.kind == Kind::kRename && is_chunk_name(op.to); });
    }};

constexpr PowerCutOps::Model kModels[] = {
    PowerCutOps::Model::kFolders, PowerCutOps::Model::kMetadataCommitted,
    PowerCutOps::Model::kSizeKeptZeros, PowerCutOps::Model::kSizeKeptGarbage};

// With `streamed`, every file of more than one chunk is written as its chunks come, flushed
// after each.
AssemblyLimits written_as_chunks_come(bool streamed) {
  if (!streamed) return AssemblyLimits{};
  return AssemblyLimits{.room = 8 * 4096, .streamed_above = 4096};
}

class PowerCutTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<InstallReport, InstallError> run(
      const session_format::BuildRelease& release) {
    test_support::StoreBuildSource source(fx_.base_url(), release);
    return install(fx_.request(), source, new_cancel_flag(), [](const Progress&) {});
  }

  // Installs `release` with the power cut where `cut` says, and brings the power back.
  void run_with_cut(const session_format::BuildRelease& release, PowerCutOps::Model model,
                    const CutPoint& point, bool flushes_ignored = false) {
    PowerCutOps ops(model, fx_.root() / ("backups-" + std::to_string(backups_++)));
    (point.before ? ops.cut_before : ops.cut_after) = point.make();
    ops.flushes_ignored = flushes_ignored;
    {
      const ScopedFileOps use(ops);
      (void)run(release);
    }
    ASSERT_TRUE(ops.cut()) << "the cut point was never reached";
    ops.power_cut();
  }

  test_support::InstallFixture fx_;
  int backups_ = 0;
};

// The folder holds exactly the build its state names.
void expect_installed(const fs::path& dir, const Tree& tree, const PublishedBuild& build) {
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(dir), tree), IsEmpty());
  const auto state = load_install_state(dir);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->seq, build.release.seq);
  EXPECT_EQ((*state)->manifest, build.manifest);
}

TEST_F(PowerCutTest, EveryDurablePointOfAFirstInstallAndAnUpdate) {
  const auto a = fx_.publish(game_a(), "a", 1);
  const auto b = fx_.publish(game_b(), "b", 2);
  const auto c = fx_.publish(game_c(), "c", 3);
  for (const bool streamed : {false, true}) {
    const ScopedAssemblyLimits limits(written_as_chunks_come(streamed));
    for (const auto model : kModels) {
      for (const bool update : {false, true}) {
        for (const bool newer : {false, true}) {
          for (std::size_t row = 0; row < std::size(kCutPoints); ++row) {
            const CutPoint& point = kCutPoints[row];
            SCOPED_TRACE(std::string(PowerCutOps::model_name(model)) +
                         (streamed ? ", written as chunks come" : "") +
                         (update ? ", update, " : ", first install, ") + point.name +
                         (newer ? ", then release C" : ", then B again"));
            fs::remove_all(fx_.install_dir());
            if (update) {
              const auto first = run(a.release);
              ASSERT_TRUE(first) << install_error_message(first.error());
            }
            run_with_cut(b.release, model, point);
            const auto again = run(newer ? c.release : b.release);
            ASSERT_TRUE(again) << install_error_message(again.error());
            // From the assembly on, every chunk is durable in the flushed pending files, or in
            // place.
            if (row > 0 && !newer) {
              EXPECT_EQ(again->chunks_fetched, 0u);
            }
            expect_installed(fx_.install_dir(), newer ? game_c() : game_b(), newer ? c : b);
          }
        }
      }
    }
  }
}

// A process that stops at any one of the file operations of an update (every later one
// fails, nothing is lost), then a run of the same release or of a newer one: the folder ends
// as exactly the build its state names.
TEST_F(PowerCutTest, AStopAtEveryFileOperationOfAnUpdateThenTheSameOrANewerRelease) {
  const auto a = fx_.publish(game_a(), "a", 1);
  const auto b = fx_.publish(game_b(), "b", 2);
  const auto c = fx_.publish(game_c(), "c", 3);
  const auto fresh_a = [&] {
    fs::remove_all(fx_.install_dir());
    const auto first = run(a.release);
    ASSERT_TRUE(first) << install_error_message(first.error());
  };
  for (const bool streamed : {false, true}) {
    const ScopedAssemblyLimits limits(written_as_chunks_come(streamed));
    // How many calls a whole update makes.
    int calls = 0;
    {
      fresh_a();
      PowerCutOps ops(PowerCutOps::Model::kFolders, fx_.root() / "backups-count");
      ops.cut_after = [&](const Op&) {
        ++calls;
        return false;
      };
      const ScopedFileOps use(ops);
      ASSERT_TRUE(run(b.release));
    }
    ASSERT_GT(calls, 20);
    for (const bool newer : {false, true}) {
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(fmt::format("stopped after call {} of {}{}, then {}", n, calls,
                                 streamed ? ", written as chunks come" : "",
                                 newer ? "release C" : "B again"));
        fresh_a();
        PowerCutOps ops(PowerCutOps::Model::kFolders,
                        fx_.root() / ("backups-" + std::to_string(backups_++)));
        ops.cut_after = nth(n, [](const Op&) { return true; });
        {
          const ScopedFileOps use(ops);
          (void)run(b.release);
        }
        const auto again = run(newer ? c.release : b.release);
        ASSERT_TRUE(again) << install_error_message(again.error());
        expect_installed(fx_.install_dir(), newer ? game_c() : game_b(), newer ? c : b);
      }
    }
  }
}

// The fault the flushes mend: without them a cut after the state is saved can leave the new
// state over files that never reached the disk, and every later run reports the build up to
// date over damaged files.
TEST_F(PowerCutTest, WithoutFlushesTheBuildIsReportedUpToDateOverDamagedFiles) {
  const auto a = fx_.publish(game_a(), "a", 1);
  const auto b = fx_.publish(game_b(), "b", 2);
  ASSERT_TRUE(run(a.release));
  run_with_cut(b.release, PowerCutOps::Model::kMetadataCommitted,
               kCutPoints[std::size(kCutPoints) - 1], true);
  const auto again = run(b.release);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->up_to_date);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
              Not(IsEmpty()));
  EXPECT_EQ(test_support::read_tree(fx_.install_dir()).at("new/added.pak"), "");
}

// A staged chunk is not flushed, so after a cut it may come back empty, or at its size with
// zeros or garbage in it: either way it is dropped and fetched again, never assembled. So is a
// chunk written in place in a pending file not yet flushed. (game_a stages the one chunk that two
// of its files share.)
TEST_F(PowerCutTest, AStagedChunkDamagedByTheCutIsFetchedAgain) {
  const auto a = fx_.publish(game_a(), "a", 1);
  struct Row {
    PowerCutOps::Model model;
    bool size_kept;  // the damaged chunks keep their size
  };
  for (const Row row : {Row{PowerCutOps::Model::kMetadataCommitted, false},
                        Row{PowerCutOps::Model::kSizeKeptZeros, true},
                        Row{PowerCutOps::Model::kSizeKeptGarbage, true}}) {
    SCOPED_TRACE(PowerCutOps::model_name(row.model));
    fs::remove_all(fx_.install_dir());
    run_with_cut(a.release, row.model, kAfterAChunkIsStaged);
    std::size_t damaged = 0;
    for (const auto& e : fs::directory_iterator(layout::staging_dir(fx_.install_dir()))) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !is_chunk_name(name)) continue;
      const std::string bytes = read_file(e.path()).value();
      if (blake3_hex(bytes) == name) continue;
      ++damaged;
      EXPECT_EQ(bytes.empty(), !row.size_kept);
    }
    EXPECT_GE(damaged, 1u);
    const auto again = run(a.release);
    ASSERT_TRUE(again) << install_error_message(again.error());
    EXPECT_EQ(again->chunks_fetched, a.manifest.chunks.size() - again->chunks_staged);
    EXPECT_THAT(
        test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_a()),
        IsEmpty());
  }
}

}  // namespace
}  // namespace kavro::install
