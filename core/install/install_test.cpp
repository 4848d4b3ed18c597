#include "core/install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/assemble.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/install_state.h"
#include "core/install/detail/staging.h"
#include "core/install/install_layout.h"
#include "tests/support/dead_process.h"
#include "tests/support/install_fixture.h"
#include "tests/support/install_folder_fixture.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using test_support::InstallFixture;
using test_support::seeded_bytes;
using test_support::Tree;
using ::testing::IsEmpty;

// A game of 4 KiB chunks: two multi-chunk files, a shared chunk, an empty file and a small one.
Tree game_a() {
  return {
      {"Game.exe", seeded_bytes(1, 5 * 4096 + 100, false)},
      {"data/level1.pak", seeded_bytes(2, 3 * 4096, true) + seeded_bytes(3, 4096, false)},
      {"data/copy.pak", seeded_bytes(3, 4096, false)},
      {"empty.cfg", ""},
      {"readme.txt", "hello"},
  };
}

// An update: one chunk of Game.exe changed, a file added, one removed, one renamed.
Tree game_b() {
  Tree b = game_a();
  b["Game.exe"].replace(4096, 10, "0123456789");
  b["data/level2.pak"] = seeded_bytes(4, 2 * 4096 + 7, false);
  b.erase("readme.txt");
  b["docs/copy-renamed.pak"] = b["data/copy.pak"];
  b.erase("data/copy.pak");
  return b;
}

struct RunResult {
  std::expected<InstallReport, InstallError> result;
  std::vector<Progress> calls;
};

// The chunks of `manifest` an interrupted run left in `dir`: staged, or at a place of theirs in
// the pending file of their file.
std::set<std::string> held_chunks(const fs::path& dir,
                                  const session_format::BuildManifest& manifest) {
  std::set<std::string> held;
  for (const auto& chunk : manifest.chunks) {
    if (is_staged(dir, chunk.hash, chunk.size)) held.insert(chunk.hash);
  }
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto written = read_file(layout::pending_path(dir, i));
    if (!written) continue;
    std::uint64_t offset = 0;
    for (const std::uint32_t index : manifest.files[i].chunks) {
      const auto& chunk = manifest.chunks[index];
      if (offset + chunk.size <= written->size() &&
          blake3_hex(std::string_view(*written).substr(offset, chunk.size)) == chunk.hash) {
        held.insert(chunk.hash);
      }
      offset += chunk.size;
    }
  }
  return held;
}

class InstallTest : public ::testing::Test {
 protected:
  RunResult run(test_support::StoreBuildSource& source,
                const CancelFlag& cancel = new_cancel_flag(),
                std::function<void(const Progress&)> also = {}) {
    InstallRequest request = fx_.request(parallelism_);
    request.branch = branch_;
    RunResult r{std::unexpected(InstallError::cancelled()), {}};
    r.result = install(request, source, cancel, [&](const Progress& p) {
      r.calls.push_back(p);
      if (also) also(p);
    });
    return r;
  }

  std::optional<InstallState> state() { return load_install_state(fx_.install_dir()).value(); }

  InstallFixture fx_;
  std::size_t parallelism_ = 4;
  std::string branch_ = "main";
};

TEST_F(InstallTest, FirstInstallThenUpdateReusingInstalledChunks) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const RunResult first = run(source);
  ASSERT_TRUE(first.result) << install_error_message(first.result.error());
  EXPECT_EQ(fx_.chunk_requests().size(), a.manifest.chunks.size());
  const InstallReport& r1 = *first.result;
  EXPECT_EQ(r1.build_id, "build-a");
  EXPECT_EQ(r1.chunks_total, a.manifest.chunks.size());
  EXPECT_EQ(r1.chunks_fetched, a.manifest.chunks.size());
  EXPECT_EQ(r1.chunks_reused, 0u);
  EXPECT_EQ(r1.files_written, 5u);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_a()),
              IsEmpty());
  EXPECT_EQ(state()->seq, 1u);
  EXPECT_EQ(state()->manifest, a.manifest);
  EXPECT_FALSE(fs::exists(layout::staging_dir(fx_.install_dir())));
  EXPECT_FALSE(fs::exists(layout::journal_path(fx_.install_dir())));

  // The progress calls: Checking with zeros, Downloading with the fixed totals, one call per
  // fetched chunk, then Applying with the counts as they stand.
  const std::uint64_t n = a.manifest.chunks.size();
  ASSERT_EQ(first.calls.size(), n + 3);
  EXPECT_EQ(first.calls.front(), Progress{});
  std::uint64_t bytes_total = 0;
  for (const auto& c : a.manifest.chunks) bytes_total += c.size;
  EXPECT_EQ(first.calls[1], (Progress{0, n, 0, bytes_total, Phase::kDownloading}));
  for (std::uint64_t i = 1; i <= n; ++i) {
    EXPECT_EQ(first.calls[1 + i].chunks_done, i);
    EXPECT_EQ(first.calls[1 + i].phase, Phase::kDownloading);
  }
  EXPECT_EQ(first.calls.back(), (Progress{n, n, bytes_total, bytes_total, Phase::kApplying}));

  const auto b = fx_.publish(game_b(), "build-b", 2);
  source.set_release(b.release);
  const auto before = fx_.chunk_requests();
  const RunResult second = run(source);
  ASSERT_TRUE(second.result) << install_error_message(second.result.error());
  const InstallReport& r2 = *second.result;
  // New chunks: the changed chunk of Game.exe and the three of level2.pak.
  EXPECT_EQ(r2.chunks_fetched, 4u);
  // Only the files the update writes are staged: Game.exe's five other chunks and the renamed
  // copy's one come from the installed files; level1.pak stays and is not read.
  EXPECT_EQ(r2.chunks_reused, 6u);
  EXPECT_EQ(r2.chunks_staged, 0u);
  EXPECT_EQ(r2.files_written, 3u);              // Game.exe, level2.pak, the renamed copy
  EXPECT_EQ(r2.files_removed, 2u);              // readme.txt and the old copy
  EXPECT_EQ(second.calls[1].chunks_total, 4u);  // reused chunks count in no progress figure
  EXPECT_EQ(second.calls[1].chunks_done, 0u);
  std::uint64_t fetched_now = 0;
  for (const auto& [hash, count] : fx_.chunk_requests()) {
    fetched_now += count - (before.contains(hash) ? before.at(hash) : 0);
  }
  EXPECT_EQ(fetched_now, 4u);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
              IsEmpty());
  EXPECT_EQ(state()->seq, 2u);
  EXPECT_EQ(state()->manifest, b.manifest);

  // The same release again: up to date after one progress call, nothing fetched.
  const auto requests = fx_.server().requests().size();
  const RunResult third = run(source);
  ASSERT_TRUE(third.result);
  EXPECT_TRUE(third.result->up_to_date);
  EXPECT_EQ(*third.result, (InstallReport{.build_id = "build-b", .seq = 2, .up_to_date = true}));
  EXPECT_EQ(third.calls.size(), 1u);
  EXPECT_EQ(fx_.server().requests().size(), requests);
}

// An update fetches only the chunks of the files it writes that the installed build lacks, and
// writes them in place without staging them; the others are copied from the installed files.
TEST_F(InstallTest, AnUpdateWritesInPlaceWhatItDownloadsAndCopiesTheRest) {
  Tree a;
  for (int i = 0; i < 20; ++i) a["data/" + std::to_string(i)] = seeded_bytes(i, 3 * 4096, false);
  Tree b = a;
  b["data/7"][5000] ^= 1;
  const auto pa = fx_.publish(a, "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), pa.release);
  ASSERT_TRUE(run(source).result);
  const auto pb = fx_.publish(b, "build-b", 2);
  source.set_release(pb.release);
  struct CountStaged : FileOps {
    std::atomic<int> staged{0};
    std::atomic<int> placed{0};
    int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
      if (std::string_view(to).size() == 64) ++staged;
      return FileOps::rename_at(from_dir, from, to_dir, to);
    }
    ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset) override {
      ++placed;
      return FileOps::write_at(fd, data, size, offset);
    }
  } ops;
  RunResult r{std::unexpected(InstallError::cancelled()), {}};
  {
    const ScopedFileOps use(ops);
    r = run(source);
  }
  ASSERT_TRUE(r.result) << install_error_message(r.result.error());
  EXPECT_EQ(ops.staged.load(), 0);
  EXPECT_EQ(ops.placed.load(), 1);  // data/7's changed chunk; its two others are copied
  EXPECT_EQ(r.result->chunks_fetched, 1u);
  EXPECT_EQ(r.result->chunks_reused, 2u);
  EXPECT_EQ(r.result->files_written, 1u);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), b),
              IsEmpty());
}

// Many files rewritten at once, their unchanged chunks checked in the installed files on several
// threads: a damaged one is fetched instead, and a chunk that cannot be stored fails the run with
// its own error.
TEST_F(InstallTest, ReusedChunksOfManyFilesAreReadBackOrFetched) {
  Tree a;
  for (int i = 0; i < 12; ++i) a["data/" + std::to_string(i)] = seeded_bytes(i, 3 * 4096, false);
  Tree b = a;
  for (int i = 0; i < 12; ++i) b["data/" + std::to_string(i)][100] ^= 1;
  const auto pa = fx_.publish(a, "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), pa.release);
  ASSERT_TRUE(run(source).result);
  for (const int damaged : {2, 5, 11}) {
    const fs::path file = fx_.install_dir() / "data" / std::to_string(damaged);
    std::string bytes = read_file(file).value();
    bytes[2 * 4096 + 10] ^= 1;
    ASSERT_TRUE(write_file(file, bytes));
  }
  const auto pb = fx_.publish(b, "build-b", 2);
  source.set_release(pb.release);

  struct FailStaging : FileOps {
    int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
      if (std::string_view(to).size() == 64) {
        errno = ENOSPC;
        return -1;
      }
      return FileOps::rename_at(from_dir, from, to_dir, to);
    }
    ssize_t write_at(int, const void*, std::size_t, off_t) override {
      errno = ENOSPC;
      return -1;
    }
  } full;
  {
    const ScopedFileOps use(full);
    const RunResult failed = run(source);
    ASSERT_FALSE(failed.result);
    EXPECT_THAT(install_error_message(failed.result.error()), ::testing::HasSubstr("space"));
  }

  const RunResult r = run(source);
  ASSERT_TRUE(r.result) << install_error_message(r.result.error());
  EXPECT_EQ(r.result->chunks_fetched, 12u + 3u);  // each file's changed chunk, and the damaged
  EXPECT_EQ(r.result->files_written, 12u);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), b),
              IsEmpty());
}

// A chunk copied from the installed build is checked again as it is copied: a file changed after
// the plan fails the run, and the next run fetches that chunk instead.
TEST_F(InstallTest, AnInstalledFileChangedDuringTheUpdateFailsTheRun) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  ASSERT_TRUE(run(source).result);
  const auto b = fx_.publish(game_b(), "build-b", 2);
  source.set_release(b.release);
  // Game.exe's first chunk, which both builds share, is changed as the first pending file opens.
  struct ChangeOnce : FileOps {
    fs::path file;
    std::mutex mutex;
    bool done = false;
    int open_at(int dir, const char* name, int flags, mode_t mode) override {
      const std::string_view n(name);
      if ((flags & O_CREAT) != 0 && !n.empty() &&
          n.find_first_not_of("0123456789") == std::string_view::npos) {
        std::lock_guard lock(mutex);
        if (!done) {
          done = true;
          std::string bytes = read_file(file).value();
          bytes[0] ^= 1;
          EXPECT_TRUE(write_file(file, bytes));
        }
      }
      return FileOps::open_at(dir, name, flags, mode);
    }
  } ops;
  ops.file = fx_.install_dir() / "Game.exe";
  RunResult changed{std::unexpected(InstallError::cancelled()), {}};
  {
    const ScopedFileOps use(ops);
    changed = run(source);
  }
  ASSERT_FALSE(changed.result);
  EXPECT_EQ(install_error_message(changed.result.error()),
            "i/o: an installed file changed during the update: \"Game.exe\"");
  EXPECT_EQ(state()->seq, 1u);
  const RunResult next = run(source);
  ASSERT_TRUE(next.result) << install_error_message(next.result.error());
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
              IsEmpty());
}

TEST_F(InstallTest, ChangedInstalledFileIsDownloadedInstead) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const auto installed = run(source);
  ASSERT_TRUE(installed.result) << install_error_message(installed.result.error());
  // The tester edits a file that the update keeps unchanged.
  std::string level = read_file(fx_.install_dir() / "data/level1.pak").value();
  level[0] ^= 1;
  ASSERT_TRUE(write_file(fx_.install_dir() / "data/level1.pak", level));

  const auto b = fx_.publish(game_b(), "build-b", 2);
  source.set_release(b.release);
  const RunResult r = run(source);
  ASSERT_TRUE(r.result) << install_error_message(r.result.error());
  // level1.pak stays as it is, so it is neither read nor staged: only the new chunks are fetched.
  EXPECT_EQ(r.result->chunks_fetched, 4u);
  EXPECT_EQ(r.result->chunks_reused, 6u);
  EXPECT_EQ(r.calls[1].chunks_total, 4u);
  // The unchanged file is not rewritten: the tester's edit stays.
  Tree expected = game_b();
  expected["data/level1.pak"] = level;
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), expected),
              IsEmpty());
}

TEST_F(InstallTest, CancelDuringDownloadThenResumeFetchesNothingTwice) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  parallelism_ = 1;
  const CancelFlag cancel = new_cancel_flag();
  const RunResult cancelled = run(source, cancel, [&](const Progress& p) {
    if (p.chunks_done == 3) request_cancel(cancel);
  });
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().kind, InstallError::Kind::kCancelled);
  EXPECT_FALSE(state());

  const std::set<std::string> staged = held_chunks(fx_.install_dir(), a.manifest);
  ASSERT_GE(staged.size(), 3u);
  std::uint64_t staged_bytes = 0;
  for (const auto& c : a.manifest.chunks) {
    if (staged.contains(c.hash)) staged_bytes += c.size;
  }
  const auto before = fx_.chunk_requests();

  const RunResult resumed = run(source);
  ASSERT_TRUE(resumed.result) << install_error_message(resumed.result.error());
  EXPECT_EQ(resumed.calls[1].chunks_done, staged.size());
  EXPECT_EQ(resumed.calls[1].bytes_done, staged_bytes);
  EXPECT_EQ(resumed.calls[1].chunks_total, a.manifest.chunks.size());
  EXPECT_EQ(resumed.result->chunks_staged, staged.size());
  EXPECT_EQ(resumed.result->chunks_fetched, a.manifest.chunks.size() - staged.size());
  const auto after = fx_.chunk_requests();
  for (const std::string& h : staged) EXPECT_EQ(after.at(h), before.at(h)) << h;
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_a()),
              IsEmpty());
}

// A cancel at any moment of the assembly, which runs beside the download and on into the
// Applying phase, keeps every chunk the run had: still staged, or in a pending file, written
// there in place or copied and flushed before the chunk left staging. The next run fetches none
// of them again, for a first install and for an update.
TEST_F(InstallTest, ACancelAtAnyMomentOfTheAssemblyCostsNoDownloadAgain) {
  // Sets the cancel flag once it has seen `count` calls of the kind it waits for.
  struct CancelOps : FileOps {
    enum What { kCopy, kFileFlush, kFolderFlush };
    CancelFlag flag = new_cancel_flag();
    What what = kCopy;
    int count = 0;
    std::atomic<int> seen = 0;
    std::atomic<int> files_flushed = 0;
    void saw(What w) {
      if (w == kFileFlush) ++files_flushed;
      // A folder flush counts once `count` files are flushed: the assembly's last step.
      if (what == kFolderFlush) {
        if (w == kFolderFlush && files_flushed >= count) request_cancel(flag);
        return;
      }
      if (w == what && ++seen == count) request_cancel(flag);
    }
    ssize_t copy_range(int in, int out, std::size_t size) override {
      const ssize_t n = FileOps::copy_range(in, out, size);
      saw(kCopy);
      return n;
    }
    // A downloaded chunk written in place, whole.
    ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset) override {
      const ssize_t n = FileOps::write_at(fd, data, size, offset);
      if (n == static_cast<ssize_t>(size)) {
        std::lock_guard lock(mutex);
        staged.insert(blake3_hex(std::string_view(static_cast<const char*>(data), size)));
      }
      saw(kCopy);
      return n;
    }
    int sync(int fd) override {
      const int rc = FileOps::sync(fd);
      struct stat st {};
      ::fstat(fd, &st);
      saw(S_ISDIR(st.st_mode) ? kFolderFlush : kFileFlush);
      return rc;
    }
    // The chunks the run downloaded, checked and staged or written in place.
    std::mutex mutex;
    std::set<std::string> staged;
    int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
      const int rc = FileOps::rename_at(from_dir, from, to_dir, to);
      if (rc == 0 && std::string_view(to).size() == 64) {
        std::lock_guard lock(mutex);
        staged.insert(to);
      }
      return rc;
    }
  };
  struct Moment {
    const char* name;
    CancelOps::What what;
    int count;  // 0: at the Applying report; -1: the last file written
  };
  const Moment moments[] = {
      {"at the Applying report", CancelOps::kCopy, 0},
      {"after the first chunk is copied", CancelOps::kCopy, 1},
      {"after some chunks are copied", CancelOps::kCopy, 4},
      {"after the first file is flushed", CancelOps::kFileFlush, 1},
      {"after the last file is flushed", CancelOps::kFileFlush, -1},
      {"after the pending folder is flushed", CancelOps::kFolderFlush, -1},
  };
  const auto a = fx_.publish(game_a(), "build-a", 1);
  const auto b = fx_.publish(game_b(), "build-b", 2);
  // The release published while the run sat cancelled: the cancelled one's files and a new one
  // that sorts first, so every file's place in the list moves.
  const auto with_first = [](Tree t) {
    t["0-first.pak"] = seeded_bytes(9, 2 * 4096 + 3, false);
    return t;
  };
  const auto a_next = fx_.publish(with_first(game_a()), "build-a2", 3);
  const auto b_next = fx_.publish(with_first(game_b()), "build-b2", 3);
  for (const bool streamed : {false, true}) {
    // Every file of more than one chunk written as its chunks come, flushed after each.
    std::optional<ScopedAssemblyLimits> limits;
    if (streamed) limits.emplace(AssemblyLimits{.room = 8 * 4096, .streamed_above = 4096});
    for (const bool update : {false, true}) {
      for (const bool newer : {false, true}) {
        for (const Moment& m : moments) {
          SCOPED_TRACE(std::string(streamed ? "written as chunks come, " : "") +
                       (update ? "update, " : "first install, ") + m.name +
                       (newer ? ", then a newer release" : ""));
          fs::remove_all(fx_.install_dir());
          test_support::StoreBuildSource source(fx_.base_url(), a.release);
          if (update) {
            ASSERT_TRUE(run(source).result);
            source.set_release(b.release);
          }
          const Tree wanted = newer    ? with_first(update ? game_b() : game_a())
                              : update ? game_b()
                                       : game_a();
          CancelOps ops;
          ops.what = m.what;
          ops.count = m.count >= 0 ? m.count : update ? 3 : 5;
          RunResult cancelled{std::unexpected(InstallError::cancelled()), {}};
          {
            const ScopedFileOps use(ops);
            cancelled = run(source, ops.flag, [&](const Progress& p) {
              if (m.count == 0 && p.phase == Phase::kApplying) request_cancel(ops.flag);
            });
          }
          ASSERT_FALSE(cancelled.result);
          EXPECT_EQ(cancelled.result.error().kind, InstallError::Kind::kCancelled);
          const auto before = fx_.chunk_requests();
          if (newer) source.set_release(update ? b_next.release : a_next.release);
          const RunResult resumed = run(source);
          ASSERT_TRUE(resumed.result) << install_error_message(resumed.result.error());
          // No chunk the cancelled run had is fetched again.
          const auto requests = [](const std::map<std::string, int>& all, const std::string& hash) {
            const auto it = all.find(hash);
            return it == all.end() ? 0 : it->second;
          };
          const auto after = fx_.chunk_requests();
          for (const std::string& hash : ops.staged) {
            EXPECT_EQ(requests(after, hash), requests(before, hash)) << hash;
          }
          EXPECT_THAT(
              test_support::tree_differences(test_support::read_tree(fx_.install_dir()), wanted),
              IsEmpty());
          EXPECT_EQ(state()->seq, newer ? 3u : update ? 2u : 1u);
          // The commit leaves no pending file of the cancelled run behind.
          EXPECT_FALSE(fs::exists(layout::pending_dir(fx_.install_dir())));
        }
      }
    }
  }
}

// A large file written as its chunks come, cancelled halfway: its pending file is continued where
// the cancelled run stopped, neither written afresh nor read back into staging, and the resumed
// run fetches only the chunks it never had.
TEST_F(InstallTest, ALargeFileCancelledHalfwayIsContinuedWhereItStopped) {
  const ScopedAssemblyLimits limits(AssemblyLimits{.room = 16 * 4096, .streamed_above = 8 * 4096});
  const Tree game = {{"big.pak", seeded_bytes(7, 160 * 4096, false)}, {"small.txt", "hi"}};
  const auto a = fx_.publish(game, "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const fs::path pending = layout::pending_path(fx_.install_dir(), 0);
  const CancelFlag cancel = new_cancel_flag();
  // Once the download is some way into the file. It is never held up meanwhile: the writer may
  // be waiting for a chunk whose answer comes after others.
  const RunResult cancelled = run(source, cancel, [&](const Progress& p) {
    if (p.chunks_done >= 40) request_cancel(cancel);
  });
  ASSERT_FALSE(cancelled.result);
  ASSERT_TRUE(fs::exists(pending));
  const auto before = fx_.chunk_requests();
  // What the cancelled run holds: staged chunks, and those at their places in the pending file.
  const std::set<std::string> held = held_chunks(fx_.install_dir(), a.manifest);
  ASSERT_GE(held.size(), 20u);

  // Each chunk fetched is stored once, staged or in place: none is read back into staging.
  struct CountOps : FileOps {
    std::atomic<int> stored{0};
    std::atomic<int> created{0};
    int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
      if (std::string_view(to).size() == 64) ++stored;
      return FileOps::rename_at(from_dir, from, to_dir, to);
    }
    ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset) override {
      ++stored;
      return FileOps::write_at(fd, data, size, offset);
    }
    int open_at(int dir, const char* name, int flags, mode_t mode) override {
      if ((flags & O_CREAT) != 0 && std::string_view(name) == "0") ++created;
      return FileOps::open_at(dir, name, flags, mode);
    }
  } ops;
  RunResult resumed{std::unexpected(InstallError::cancelled()), {}};
  {
    const ScopedFileOps use(ops);
    resumed = run(source);
  }
  ASSERT_TRUE(resumed.result) << install_error_message(resumed.result.error());
  EXPECT_EQ(ops.created.load(), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(ops.stored.load()), resumed.result->chunks_fetched);
  const auto after = fx_.chunk_requests();
  for (const std::string& hash : held) EXPECT_EQ(after.at(hash), before.at(hash)) << hash;
  EXPECT_EQ(resumed.result->chunks_staged, held.size());
  EXPECT_EQ(resumed.result->chunks_fetched + held.size(), a.manifest.chunks.size());
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game),
              IsEmpty());
}

// Chunks an interrupted run copied into its pending files and let go from staging are found
// again by a run for another release, whose file list places every file elsewhere: the pending
// files are read at their places in the build they were assembled for.
TEST(RestageFromBuild, FindsChunksInThePendingFilesOfAnotherRelease) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"data/one.pak", "first file, chunk by chunk"}, {"two.txt", "second file bytes"}};
  const auto cancelled = test_support::make_build("b", files);
  auto with_first = files;
  with_first.insert(with_first.begin(), {"0-first.pak", "a file that sorts first"});
  const auto next = test_support::make_build("c", with_first);
  test_support::TempFolder folder;
  const fs::path dir = folder.path();
  test_support::stage_all(dir, cancelled);
  ASSERT_TRUE(assemble_files(dir, nullptr, cancelled.manifest, new_cancel_flag()));
  ASSERT_TRUE(remove_staging(dir));
  std::vector<std::string> wanted;
  for (const auto& chunk : next.manifest.chunks) wanted.push_back(chunk.hash);
  const auto found = restage_from_build(dir, next.manifest, wanted, new_cancel_flag());
  ASSERT_TRUE(found) << install_error_message(found.error());
  std::set<std::string> restaged(found->restaged.begin(), found->restaged.end());
  std::set<std::string> held;
  for (const auto& [hash, bytes] : cancelled.chunk_bytes) held.insert(hash);
  EXPECT_EQ(restaged, held);
  for (const std::string& hash : found->missing) EXPECT_FALSE(held.contains(hash)) << hash;
  for (const std::string& hash : restaged) {
    EXPECT_EQ(read_staged(dir, hash).value(), cancelled.chunk_bytes.at(hash));
  }
}

TEST_F(InstallTest, AllChunksStagedByAnEarlierRun) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  // Stage every chunk with a run cancelled once it starts applying.
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const CancelFlag cancel = new_cancel_flag();
  ASSERT_FALSE(run(source, cancel, [&](const Progress& p) {
                 if (p.phase == Phase::kApplying) request_cancel(cancel);
               }).result);
  const RunResult r = run(source);
  ASSERT_TRUE(r.result);
  const std::uint64_t n = a.manifest.chunks.size();
  EXPECT_EQ(r.calls[1].chunks_done, n);
  EXPECT_EQ(r.calls[1].chunks_total, n);
  EXPECT_EQ(r.result->chunks_fetched, 0u);
  EXPECT_EQ(r.result->chunks_staged, n);
}

// A run that died mid-write leaves "<hash>.<its pid>-<n>.part" in staging; the next run removes
// it before it stages anything, and leaves a live writer's alone.
TEST_F(InstallTest, ARunRemovesWhatAWriterThatDiedLeftInStaging) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  parallelism_ = 1;
  const CancelFlag first = new_cancel_flag();
  ASSERT_FALSE(run(source, first, [&](const Progress& p) {
                 if (p.chunks_done == 1) request_cancel(first);
               }).result);
  const pid_t dead = test_support::ended_process_id();
  const std::string hash = a.manifest.chunks.back().hash;
  const fs::path died =
      layout::staging_dir(fx_.install_dir()) / (hash + "." + std::to_string(dead) + "-3.part");
  const fs::path live = layout::staging_dir(fx_.install_dir()) /
                        (hash + "." + std::to_string(::getpid()) + "-999999.part");
  ASSERT_TRUE(write_file(died, "half"));
  ASSERT_TRUE(write_file(live, "half"));
  const CancelFlag second = new_cancel_flag();
  ASSERT_FALSE(run(source, second, [&](const Progress& p) {
                 if (p.phase == Phase::kDownloading) request_cancel(second);
               }).result);
  EXPECT_FALSE(fs::exists(died));
  EXPECT_TRUE(fs::exists(live));
}

// A run stopped after its state was in place leaves staging and pending files behind; the next
// run removes them even when it finds the folder up to date, and never a file of the game's
// that merely looks like one of the engine's temporary files.
TEST_F(InstallTest, AnUpToDateRunRemovesWhatAStoppedCommitLeftBehind) {
  Tree shipped = game_a();
  const std::string dead = std::to_string(test_support::ended_process_id());
  shipped["kavro-build." + dead + "-1.json.tmp"] = "shipped by the studio";
  shipped["data/x." + dead + "-2.part"] = "shipped too";
  const auto a = fx_.publish(shipped, "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  ASSERT_TRUE(run(source).result);
  const fs::path dir = fx_.install_dir();
  ASSERT_TRUE(write_staged(dir, a.manifest.chunks[0].hash, "left"));
  ASSERT_TRUE(create_folders(layout::pending_dir(dir)));
  ASSERT_TRUE(write_file(layout::pending_path(dir, 3), "left"));
  const fs::path dead_temp = layout::engine_dir(dir) / ("state." + dead + "-4.json.tmp");
  ASSERT_TRUE(write_file(dead_temp, "half"));
  const RunResult again = run(source);
  ASSERT_TRUE(again.result);
  EXPECT_TRUE(again.result->up_to_date);
  EXPECT_FALSE(fs::exists(layout::staging_dir(dir)));
  EXPECT_FALSE(fs::exists(layout::pending_dir(dir)));
  EXPECT_FALSE(fs::exists(dead_temp));
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(dir), shipped), IsEmpty());
}

// A chunk found in staging was left by another run, or by something else, and its bytes were
// never flushed: it is checked before use, and one of the right size with the wrong bytes is
// dropped and fetched again.
TEST_F(InstallTest, AStagedChunkOfTheRightSizeWithWrongBytesIsFetchedAgain) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  // The first two chunks of the first file, in order.
  const auto& first = a.manifest.files[0];
  const auto& good = a.manifest.chunks[first.chunks[0]];
  const auto& bad = a.manifest.chunks[first.chunks[1]];
  ASSERT_TRUE(
      write_staged(fx_.install_dir(), good.hash, game_a()[first.path].substr(0, good.size)));
  ASSERT_TRUE(write_staged(fx_.install_dir(), bad.hash, std::string(bad.size, 'x')));
  const RunResult r = run(source);
  ASSERT_TRUE(r.result) << install_error_message(r.result.error());
  EXPECT_EQ(r.result->chunks_staged, 1u);
  EXPECT_EQ(r.result->chunks_fetched, a.manifest.chunks.size() - 1);
  EXPECT_EQ(r.calls[1].chunks_done, 1u);
  EXPECT_EQ(fx_.chunk_requests().count(good.hash), 0u);
  EXPECT_EQ(fx_.chunk_requests().at(bad.hash), 1);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_a()),
              IsEmpty());
}

// A journal the replay refuses would stop every run of the folder for good: the run that finds
// it reports it, once, and the next run installs.
TEST_F(InstallTest, ARefusedJournalIsReportedOnceAndTheNextRunInstalls) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  ASSERT_TRUE(run(source).result);
  const auto b = fx_.publish(game_b(), "build-b", 2);
  source.set_release(b.release);
  ASSERT_TRUE(write_file(layout::journal_path(fx_.install_dir()), "{\"schema\": "));
  const RunResult refused = run(source);
  ASSERT_FALSE(refused.result);
  const std::string message = install_error_message(refused.result.error());
  EXPECT_TRUE(message.starts_with("i/o: reading " +
                                  layout::journal_path(fx_.install_dir()).string() + ": "))
      << message;
  EXPECT_NE(message.find("; the journal was moved aside to journal.json.kavro-moved-"),
            std::string::npos)
      << message;
  EXPECT_EQ(state()->seq, 1u);
  const RunResult next = run(source);
  ASSERT_TRUE(next.result) << install_error_message(next.result.error());
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
              IsEmpty());
  EXPECT_EQ(state()->seq, 2u);
}

TEST_F(InstallTest, StagedChunkRemovedDuringTheRun) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  // Another program removes the first chunk staged (one of two places: not written in place) as
  // soon as it is staged, before any file copied it.
  struct RemoveOnceStaged : FileOps {
    std::mutex mutex;
    std::string hash;
    int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
      const int rc = FileOps::rename_at(from_dir, from, to_dir, to);
      std::lock_guard lock(mutex);
      if (rc == 0 && hash.empty() && std::string_view(to).size() == 64) {
        hash = to;
        ::unlinkat(to_dir, to, 0);
      }
      return rc;
    }
  } ops;
  RunResult r{std::unexpected(InstallError::cancelled()), {}};
  {
    const ScopedFileOps use(ops);
    r = run(source);
  }
  ASSERT_FALSE(r.result);
  ASSERT_FALSE(ops.hash.empty());
  EXPECT_EQ(
      install_error_message(r.result.error()),
      "manifest: chunk " + ops.hash + " never became available (not staged, reused or fetched)");
  EXPECT_FALSE(state());
}

TEST_F(InstallTest, RepeatedHashInTheChunkListIsPlannedOnce) {
  auto a = fx_.publish(game_a(), "build-a", 1);
  session_format::BuildManifest m = a.manifest;
  m.chunks.push_back(m.chunks.front());
  m.files.push_back(
      {"again.bin", m.chunks.front().size, {static_cast<std::uint32_t>(m.chunks.size() - 1)}});
  test_support::PublishOptions o;
  o.store_dir = fx_.store();
  o.build_id = "build-a";
  o.seq = 1;
  o.seed = InstallFixture::seed();
  const auto repeated = test_support::publish_manifest(o, m);
  ASSERT_TRUE(repeated) << repeated.error();
  test_support::serve_store(fx_.server(), fx_.store());
  test_support::StoreBuildSource source(fx_.base_url(), repeated->release);
  const RunResult r = run(source);
  ASSERT_TRUE(r.result) << install_error_message(r.result.error());
  EXPECT_EQ(r.result->chunks_total, a.manifest.chunks.size() + 1);
  EXPECT_EQ(r.result->chunks_fetched, a.manifest.chunks.size());
  EXPECT_EQ(r.calls[1].chunks_total, a.manifest.chunks.size());
  EXPECT_EQ(fx_.chunk_requests().at(m.chunks.front().hash), 1);
  Tree expected = game_a();
  expected["again.bin"] = expected["Game.exe"].substr(0, m.chunks.front().size);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), expected),
              IsEmpty());
}

// Two runs on one folder would mix their builds: while one runs, a second fails at once,
// names the folder, and changes nothing; the first then ends as if it had run alone.
TEST_F(InstallTest, ASecondRunOnTheSameFolderFailsAtOnceAndChangesNothing) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  const auto b = fx_.publish(game_b(), "build-b", 2);
  test_support::StoreBuildSource first_source(fx_.base_url(), a.release);
  ASSERT_TRUE(run(first_source).result);
  first_source.set_release(b.release);

  std::mutex mutex;
  std::condition_variable changed;
  bool downloading = false;
  bool go_on = false;
  std::optional<RunResult> first;
  std::thread running([&] {
    first = run(first_source, new_cancel_flag(), [&](const Progress& p) {
      if (p.phase != Phase::kDownloading || downloading) return;
      std::unique_lock lock(mutex);
      downloading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return downloading; });
  }
  const Tree before = test_support::read_tree(fx_.install_dir());
  const auto requests_before = fx_.server().requests().size();
  test_support::StoreBuildSource second_source(fx_.base_url(), b.release);
  const RunResult second = run(second_source);
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().kind, InstallError::Kind::kIo);
  EXPECT_EQ(install_error_message(second.result.error()),
            "i/o: another install of " + fx_.install_dir().string() + " is running");
  EXPECT_EQ(second_source.release_calls, 0u);
  EXPECT_EQ(fx_.server().requests().size(), requests_before);
  EXPECT_EQ(test_support::read_tree(fx_.install_dir()), before);
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  running.join();
  ASSERT_TRUE(first && first->result) << install_error_message(first->result.error());
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
              IsEmpty());
  EXPECT_EQ(state()->seq, 2u);
  // Once it ended the folder is free again.
  EXPECT_TRUE(run(second_source).result);
}

// A thread the system refuses, at any start of a first install or an update, ends the run with
// an I/O error, never the process; the old build stays as it was, and the next run finishes
// without fetching again what the refused run had.
TEST_F(InstallTest, AThreadTheSystemRefusesFailsTheRunAndTheNextRunFinishes) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  const auto b = fx_.publish(game_b(), "build-b", 2);
  for (const bool update : {false, true}) {
    const auto fresh = [&] {
      fs::remove_all(fx_.install_dir());
      if (!update) return;
      test_support::StoreBuildSource source(fx_.base_url(), a.release);
      ASSERT_TRUE(run(source).result);
    };
    int starts = 0;
    {
      fresh();
      const ScopedThreadRefusal count([&](int n) {
        starts = n;
        return false;
      });
      test_support::StoreBuildSource source(fx_.base_url(), b.release);
      ASSERT_TRUE(run(source).result);
    }
    ASSERT_GT(starts, 2);
    for (int refused = 1; refused <= starts; ++refused) {
      SCOPED_TRACE(fmt::format("{}, thread start {} of {} refused",
                               update ? "update" : "first install", refused, starts));
      fresh();
      const Tree old_files = test_support::read_tree(fx_.install_dir());
      test_support::StoreBuildSource source(fx_.base_url(), b.release);
      RunResult refused_run{std::unexpected(InstallError::cancelled()), {}};
      {
        const ScopedThreadRefusal refuse([&](int n) { return n == refused; });
        refused_run = run(source);
      }
      if (!refused_run.result) {
        EXPECT_EQ(refused_run.result.error().kind, InstallError::Kind::kIo)
            << install_error_message(refused_run.result.error());
        EXPECT_EQ(test_support::read_tree(fx_.install_dir()), old_files);
        EXPECT_EQ(state() ? state()->seq : 0u, update ? 1u : 0u);
      }
      std::set<std::string> held;
      for (const auto& chunk : b.manifest.chunks) {
        if (is_staged(fx_.install_dir(), chunk.hash, chunk.size)) held.insert(chunk.hash);
      }
      const auto before = fx_.chunk_requests();
      const RunResult next = run(source);
      ASSERT_TRUE(next.result) << install_error_message(next.result.error());
      EXPECT_THAT(
          test_support::tree_differences(test_support::read_tree(fx_.install_dir()), game_b()),
          IsEmpty());
      const auto after = fx_.chunk_requests();
      for (const std::string& hash : held) {
        EXPECT_EQ(after.count(hash) ? after.at(hash) : 0, before.count(hash) ? before.at(hash) : 0)
            << hash;
      }
    }
  }
}

TEST_F(InstallTest, EarlyAnswers) {
  const auto a = fx_.publish(game_a(), "build-a", 1);
  test_support::StoreBuildSource source(fx_.base_url(), a.release);

  // Cancel before the start: Checking is reported, the source is never asked.
  const CancelFlag cancel = new_cancel_flag();
  request_cancel(cancel);
  const RunResult cancelled = run(source, cancel);
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(install_error_message(cancelled.result.error()), "cancelled");
  EXPECT_EQ(cancelled.calls.size(), 1u);
  EXPECT_EQ(source.release_calls, 0u);

  // A source failure comes back unchanged behind "source: ".
  test_support::StoreBuildSource other(fx_.base_url(), a.release);
  branch_ = "beta";
  const RunResult failed = run(other);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(install_error_message(failed.result.error()),
            "source: no release of that project and branch");
}

}  // namespace
}  // namespace kavro::install
