#include "core/install/detail/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/install/blake3_hex.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/staging.h"
#include "tests/support/install_folder_fixture.h"

namespace kavro::install {
namespace {

using session_format::BuildManifest;
using test_support::contents;
using test_support::make_build;
using test_support::put_file;

class AssembleTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<AssembledFiles, InstallError> assemble(
      const BuildManifest* old_manifest, const test_support::TestBuild& next) {
    return assemble_files(dir_, old_manifest, next.manifest, cancel_);
  }

  // Stages `bytes` as a chunk and tells the assembly.
  void stage(Assembly& assembly, std::string_view bytes) {
    ASSERT_TRUE(write_staged(dir_, blake3_hex(bytes), bytes));
    assembly.staged(blake3_hex(bytes));
  }

  static std::string message(const std::expected<AssembledFiles, InstallError>& r) {
    return r ? std::string("ok") : install_error_message(r.error());
  }

  test_support::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
  CancelFlag cancel_ = new_cancel_flag();
};

TEST_F(AssembleTest, AFreshFolderGetsEveryFileAndLosesNone) {
  // Two files sharing a chunk, a file of one chunk, and an empty file of one empty chunk.
  const auto build =
      make_build("b1", {{"Game.exe", "abcdabcdxy"}, {"data/same.bin", "abcd"}, {"empty.txt", ""}});
  test_support::stage_all(dir_, build);
  const auto done = assemble(nullptr, build);
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(done->files_written, 3u);
  EXPECT_EQ(done->files_removed, 0u);
  ASSERT_EQ(done->entries.size(), 3u);
  const auto pending = std::filesystem::absolute(layout::pending_dir(dir_));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done->entries[i].path, build.manifest.files[i].path);
    EXPECT_EQ(done->entries[i].from_staged, pending / std::to_string(i));
  }
  EXPECT_EQ(contents(pending / "0"), "abcdabcdxy");
  EXPECT_EQ(contents(pending / "1"), "abcd");
  EXPECT_EQ(contents(pending / "2"), "");
  EXPECT_TRUE(test_support::read_tree(dir_).empty());  // nothing outside the engine's folders
}

TEST_F(AssembleTest, OnlyChangedFilesAreWrittenAndMissingOnesRemoved) {
  const auto old_build = make_build("b1", {{"a.txt", "aaaabbbb"},
                                           {"dup.txt", "first"},
                                           {"dup.txt", "second"},
                                           {"grown.txt", "1234"},
                                           {"edited.txt", "wxyz"},
                                           {"gone1.txt", "g1"},
                                           {"moved.txt", "abcdefgh"},
                                           {"gone2.txt", "g2"}});
  // The new build lists its chunks in another order, so unchanged files have other indexes.
  const auto new_build = make_build("b2", {{"moved.txt", "abcdefgh"},
                                           {"new.txt", "new!"},
                                           {"grown.txt", "12345"},
                                           {"edited.txt", "wxyZ"},
                                           {"a.txt", "aaaabbbb"},
                                           {"dup.txt", "second"}});
  ASSERT_NE(old_build.manifest.files[0].chunks, new_build.manifest.files[4].chunks);
  // Only what changes is staged: an unchanged file is neither read nor checked, so its chunks
  // are not needed and its bytes on disk do not matter.
  for (std::string_view content : {"new!", "1234", "5", "wxyZ"}) {
    ASSERT_TRUE(write_staged(dir_, blake3_hex(content), content));
  }
  put_file(dir_ / "a.txt", "not what the old build says");

  const auto done = assemble(&old_build.manifest, new_build);
  ASSERT_TRUE(done) << message(done);
  const auto pending = std::filesystem::absolute(layout::pending_dir(dir_));
  const std::vector<JournalEntry> expected = {
      {"new.txt", pending / "1"},  {"grown.txt", pending / "2"}, {"edited.txt", pending / "3"},
      {"gone1.txt", std::nullopt}, {"gone2.txt", std::nullopt},
  };
  EXPECT_EQ(done->entries, expected);
  EXPECT_EQ(done->files_written, 3u);
  EXPECT_EQ(done->files_removed, 2u);
  EXPECT_EQ(contents(pending / "2"), "12345");
  EXPECT_FALSE(std::filesystem::exists(pending / "0"));
  EXPECT_EQ(contents(dir_ / "a.txt"), "not what the old build says");
}

TEST_F(AssembleTest, ABuildThatOnlyRemovesFilesReadsNothing) {
  const auto old_build = make_build("b1", {{"keep.txt", "keep"}, {"x/old.txt", "old"}});
  const auto new_build = make_build("b2", {{"keep.txt", "keep"}});
  const auto done = assemble(&old_build.manifest, new_build);
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(done->entries, (std::vector<JournalEntry>{{"x/old.txt", std::nullopt}}));
  EXPECT_EQ(done->files_written, 0u);
  EXPECT_EQ(done->files_removed, 1u);
}

// The old manifest comes from state.json; a damaged one must not make a file count as
// unchanged, so such a file is assembled again.
TEST_F(AssembleTest, AnOldIndexOutOfRangeMakesTheFileChanged) {
  auto old_build = make_build("b1", {{"a.txt", "abcd"}});
  const auto new_build = make_build("b2", {{"a.txt", "abcd"}});
  old_build.manifest.files[0].chunks = {7};
  test_support::stage_all(dir_, new_build);
  const auto done = assemble(&old_build.manifest, new_build);
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(done->files_written, 1u);
}

TEST_F(AssembleTest, ManifestAndIoFailures) {
  const std::string q = "\"we\\\"ird\"";  // the path in debug quotes
  struct Case {
    const char* name;
    void (*damage)(test_support::TestBuild&);
    std::string message;
  };
  const Case cases[] = {
      {"index out of range", [](test_support::TestBuild& b) { b.manifest.files[0].chunks[1] = 2; },
       "manifest: file " + q + ": chunk index out of range"},
      {"declared larger", [](test_support::TestBuild& b) { b.manifest.files[0].size = 9; },
       "manifest: file " + q + " assembled to 6 bytes, the manifest declares 9"},
      {"declared smaller", [](test_support::TestBuild& b) { b.manifest.files[0].size = 0; },
       "manifest: file " + q + " assembled to 6 bytes, the manifest declares 0"},
      {"never staged",
       [](test_support::TestBuild& b) { b.chunk_bytes.erase(b.chunk_bytes.begin()); },
       "i/o: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder run;
    dir_ = run.path();
    auto build = make_build("b1", {{"we\"ird", "abcdef"}});
    c.damage(build);
    test_support::stage_all(dir_, build);
    EXPECT_EQ(message(assemble(nullptr, build)), c.message);
  }

  // The engine's folder name is its own: a file standing there is replaced, not a wedge.
  put_file(layout::engine_dir(dir_), "a file where the engine's folder belongs");
  const auto build = make_build("b1", {{"a", "a"}});
  test_support::stage_all(dir_, build);
  EXPECT_TRUE(assemble(nullptr, build));
}

// Files are assembled side by side, yet the answer is that of the first failing file in
// manifest order, whichever thread met its failure first.
TEST_F(AssembleTest, ManyFilesAndTheFirstFailureInManifestOrder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    files.emplace_back("f" + std::to_string(i), std::string(12, static_cast<char>('A' + i)));
  }
  const auto build = make_build("b1", files);
  test_support::stage_all(dir_, build);
  const auto all = assemble(nullptr, build);
  ASSERT_TRUE(all) << message(all);
  ASSERT_EQ(all->entries.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(all->entries[i].path, files[i].first);
    EXPECT_EQ(contents(*all->entries[i].from_staged), files[i].second);
  }
  // Two files fail, in two ways: the answer is always the earlier one's.
  struct Case {
    int wrong_size, missing, expected;
  };
  for (const Case c : {Case{31, 17, 17}, Case{5, 30, 5}, Case{0, 39, 0}}) {
    auto broken = build;
    broken.manifest.files[c.wrong_size].size = 99;
    test_support::stage_all(dir_, broken);
    std::filesystem::remove(layout::staged_path(dir_, broken.manifest.chunks[c.missing].hash));
    const auto failed = assemble(nullptr, broken);
    ASSERT_FALSE(failed);
    if (c.expected == c.missing) {
      EXPECT_EQ(failed.error().kind, InstallError::Kind::kIo);
      EXPECT_EQ(failed.error().io.kind, IoKind::kNotFound);
    } else {
      EXPECT_EQ(message(failed), "manifest: file \"f" + std::to_string(c.wrong_size) +
                                     "\" assembled to 12 bytes, the manifest declares 99");
    }
  }
}

TEST_F(AssembleTest, ACancelIsSeenBeforeTheNextChunkOnly) {
  const auto build = make_build("b1", {{"a.txt", "aaaa"}, {"b.txt", "bbbbcccc"}});
  test_support::stage_all(dir_, build);

  // Set before: nothing is read; with no changed file there is no chunk to look before.
  request_cancel(cancel_);
  EXPECT_EQ(message(assemble(nullptr, build)), "cancelled");
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "");
  EXPECT_EQ(message(assemble(&build.manifest, build)), "ok");

  // Set while b.txt's first chunk is copied: that chunk is written, the next one is not.
  struct CancelAfterB : FileOps {
    CancelFlag flag = new_cancel_flag();
    std::filesystem::path first_file;
    ssize_t copy_range(int in, int out, std::size_t size) override {
      char head[4] = {};
      const bool is_b = ::pread(in, head, 4, 0) == 4 && std::string_view(head, 4) == "bbbb";
      if (is_b) {
        // a.txt is done first, as a single pass in manifest order would have it.
        for (int i = 0; i < 200 && contents(first_file) != "aaaa"; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      const ssize_t n = FileOps::copy_range(in, out, size);
      if (is_b && n > 0) request_cancel(flag);
      return n;
    }
  } ops;
  cancel_ = new_cancel_flag();
  ops.flag = cancel_;
  ops.first_file = layout::pending_path(dir_, 0);
  const ScopedFileOps use(ops);
  const auto done = assemble(nullptr, build);
  EXPECT_EQ(message(done), "cancelled");
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaa");
  EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "bbbb");  // left for the run to remove
}

// Fed chunk by chunk: a file goes as soon as its chunks are all staged, and leaves staging the
// chunks no other file still needs. The room for staged chunks never holds back a file whose
// chunks are still to come, or the download would wait for the assembly forever.
TEST_F(AssembleTest, FedChunkByChunkWithItsRoomForStagedChunks) {
  const auto build = make_build("b1", {{"big.bin", "aaaabbbbccccdddd"}, {"small.bin", "eeee"}});
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 4);
  ASSERT_TRUE(assembly);
  Assembly& a = **assembly;
  // Three of big.bin's four chunks, over twice the room: nothing can be assembled, so there is
  // room.
  for (std::string_view bytes : {"aaaa", "bbbb", "cccc"}) stage(a, bytes);
  EXPECT_TRUE(a.has_room());
  stage(a, "dddd");
  // big.bin is assembled; its chunks go once it is flushed, and the room comes back.
  a.wait_for_room();
  EXPECT_TRUE(a.has_room());
  stage(a, "eeee");
  const auto done = a.finish();
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbccccdddd");
  EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "eeee");
  EXPECT_FALSE(is_staged(dir_, blake3_hex("aaaa"), 4));
}

// Holds a worker at one file step until opened; bounded, so that a failed expectation cannot
// leave a worker waiting forever.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
  }
  // Whether a worker came to the gate within 10 s.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  bool entered_ = false;
};

// Large files are staged whole before a worker takes them, so the room stretches to twice its
// size while a worker has no file to take, and no further: with every copy held back, a.bin
// keeps one worker busy while big.bin's chunks come in.
TEST_F(AssembleTest, TheRoomStretchesWhileAWorkerIsFreeAndNoFurther) {
  const auto build =
      make_build("b1", {{"a.bin", "aaaa"}, {"big.bin", "bbbbccccdddd"}, {"z.bin", "zzzz"}});
  struct HeldCopies : FileOps {
    Gate gate;
    ssize_t copy_range(int in, int out, std::size_t size) override {
      gate.pass();
      return FileOps::copy_range(in, out, size);
    }
  } ops;
  const ScopedFileOps use(ops);
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 6);
  ASSERT_TRUE(assembly);
  Assembly& a = **assembly;
  stage(a, "aaaa");
  stage(a, "bbbb");
  stage(a, "cccc");
  EXPECT_TRUE(a.has_room());  // 12 bytes: over the room, within twice it
  stage(a, "dddd");
  EXPECT_FALSE(a.has_room());  // 16 bytes
  ops.gate.open();
  a.wait_for_room();
  stage(a, "zzzz");
  const auto done = a.finish();
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "bbbbccccdddd");
}

// Copied chunks count against the room until they are unlinked, not only until they are taken
// for unlinking: with a large file's chunks going at once, the download would otherwise fill
// staging again while they are still there.
TEST_F(AssembleTest, ChunksBeingUnlinkedStillCountAgainstTheRoom) {
  const auto build = make_build("b1", {{"a.bin", "aaaabbbb"}, {"b.bin", "ccccddddeeeeffff"}});
  struct HeldUnlinks : FileOps {
    Gate gate;
    // Only a staged chunk's unlink waits: its name is a hash.
    int unlink_at(int dir, const char* name, int flags) override {
      if (std::string_view(name).size() == 64) gate.pass();
      return FileOps::unlink_at(dir, name, flags);
    }
  } ops;
  const ScopedFileOps use(ops);
  // A room of 6 bytes, so every flushed file's chunks go at once, and twice it while a worker
  // is free.
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 6);
  ASSERT_TRUE(assembly);
  Assembly& a = **assembly;
  stage(a, "cccc");
  stage(a, "dddd");
  stage(a, "aaaa");
  stage(a, "bbbb");  // a.bin is assembled and its 8 bytes are taken for unlinking
  ASSERT_TRUE(ops.gate.wait_entered());
  EXPECT_FALSE(a.has_room());  // 8 bytes of b.bin and 8 still being unlinked: over 12
  ops.gate.open();
  a.wait_for_room();
  EXPECT_TRUE(a.has_room());
  stage(a, "eeee");
  stage(a, "ffff");
  const auto done = a.finish();
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbb");
  EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "ccccddddeeeeffff");
  EXPECT_FALSE(is_staged(dir_, blake3_hex("aaaa"), 4));
}

// A chunk told staged that is gone when its file needs it, and a file whose chunk never came.
TEST_F(AssembleTest, AChunkThatNeverBecameAvailable) {
  const auto build = make_build("b1", {{"a.bin", "aaaa"}, {"b.bin", "bbbb"}});
  {
    auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true);
    ASSERT_TRUE(assembly);
    (*assembly)->staged(blake3_hex("aaaa"));  // never written
    EXPECT_EQ(message((*assembly)->finish()),
              "manifest: chunk " + blake3_hex("aaaa") +
                  " never became available (not staged, reused or fetched)");
  }
  ASSERT_TRUE(write_staged(dir_, blake3_hex("aaaa"), "aaaa"));
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true);
  ASSERT_TRUE(assembly);
  (*assembly)->staged(blake3_hex("aaaa"));
  EXPECT_EQ(message((*assembly)->finish()),
            "manifest: chunk " + blake3_hex("bbbb") +
                " never became available (not staged, reused or fetched)");
}

// Waits up to 10 s for `done`, looking every millisecond.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A file larger than its share of the room is written as its chunks come, flushed after each
// (the flush is at most an eighth of the room), and each chunk leaves staging once the file is
// past its last place in it: a game of one large file never sits in staging whole. A chunk the
// file uses again later stays until then.
TEST_F(AssembleTest, ALargeFileIsWrittenAsItsChunksCome) {
  const auto build = make_build("b1", {{"big.bin", "aaaabbbbaaaacccc"}, {"small.bin", "eeee"}});
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 8, 8);
  ASSERT_TRUE(assembly);
  Assembly& a = **assembly;
  stage(a, "bbbb");  // big.bin waits for its first chunk
  stage(a, "aaaa");
  ASSERT_TRUE(eventually([&] { return !is_staged(dir_, blake3_hex("bbbb"), 4); }));
  ASSERT_TRUE(eventually([&] { return !is_staged(dir_, blake3_hex("aaaa"), 4); }));
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbaaaa");
  stage(a, "eeee");
  stage(a, "cccc");
  const auto done = a.finish();
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbaaaacccc");
  EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "eeee");
}

// The download brings a large file's chunks in any order: while the writer waits for the next one
// and holds nothing unflushed, the room never holds the download back, however much is staged.
// A chunk that never comes is named by finish().
TEST_F(AssembleTest, AWriterWaitingForItsNextChunkLeavesTheDownloadRoom) {
  const auto build = make_build("b1", {{"big.bin", "aaaabbbbccccdddd"}});
  {
    auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 4, 4);
    ASSERT_TRUE(assembly);
    Assembly& a = **assembly;
    for (std::string_view bytes : {"dddd", "cccc", "aaaa"}) stage(a, bytes);
    a.wait_for_room();  // the writer copied aaaa and waits for bbbb with cccc and dddd staged
    EXPECT_TRUE(a.has_room());
    stage(a, "bbbb");
    const auto done = a.finish();
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbccccdddd");
  }
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, 4, 4);
  ASSERT_TRUE(assembly);
  for (std::string_view bytes : {"aaaa", "cccc", "dddd"}) stage(**assembly, bytes);
  EXPECT_EQ(message((*assembly)->finish()),
            "manifest: chunk " + blake3_hex("bbbb") +
                " never became available (not staged, reused or fetched)");
}

// A pending file of this build that holds the file's first chunks is continued from there, its
// tail past them cut, whether the file is written as its chunks come or once all are there; the
// chunks it keeps are copied from it wherever the build needs them again.
TEST_F(AssembleTest, APendingFileIsContinuedFromTheChunksItKeeps) {
  for (const std::uint64_t streamed_above : {std::uint64_t{4}, std::uint64_t{1000}}) {
    SCOPED_TRACE(streamed_above);
    const auto build = make_build("b1", {{"big.bin", "aaaabbbbccccdddd"}, {"copy.bin", "bbbb"}});
    {
      auto first = Assembly::open(dir_, nullptr, build.manifest, cancel_, true);
      ASSERT_TRUE(first);  // records the build of the pending files
    }
    test_support::put_file(layout::pending_path(dir_, 0), "aaaabbbbXXXXXXXXXXXXXXXX");
    struct CountWrites : FileOps {
      std::atomic<int> created{0};
      int open_at(int dir, const char* name, int flags, mode_t mode) override {
        const std::string_view n(name);
        if ((flags & O_CREAT) != 0 && n.find_first_not_of("0123456789") == std::string_view::npos) {
          ++created;
        }
        return FileOps::open_at(dir, name, flags, mode);
      }
    } ops;
    const ScopedFileOps use(ops);
    auto assembly =
        Assembly::open(dir_, nullptr, build.manifest, cancel_, true, kStagingRoom, streamed_above);
    ASSERT_TRUE(assembly);
    Assembly& a = **assembly;
    a.keep_written(0, {true, true});
    a.from_pending(blake3_hex("aaaa"), 0, 0);
    a.from_pending(blake3_hex("bbbb"), 0, 4);
    stage(a, "cccc");
    stage(a, "dddd");
    const auto done = a.finish();
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbccccdddd");
    EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "bbbb");
    EXPECT_EQ(ops.created.load(), 1);  // copy.bin's pending file only
  }
}

// A downloaded chunk used at one place only is written there instead of being staged, whether
// its file is written once all its chunks are in or as they come, and around what a pending file
// of an earlier run holds; a chunk of several places, or one told already, is staged as before.
TEST_F(AssembleTest, AChunkOfOnePlaceIsWrittenThereInsteadOfStaged) {
  // aaaa twice in one file and eeee in two: staged. bbbb, cccc, dddd and ffff: in place.
  const auto build = make_build(
      "b1", {{"big.bin", "aaaabbbbaaaacccc"}, {"d.bin", "ddddeeee"}, {"e.bin", "eeeeffff"}});
  for (const std::uint64_t streamed_above : {std::uint64_t{4}, std::uint64_t{1000}}) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::to_string(streamed_above) + (held ? ", d.bin held in part" : ""));
      std::filesystem::remove_all(dir_);
      if (held) {
        {
          auto first = Assembly::open(dir_, nullptr, build.manifest, cancel_, true);
          ASSERT_TRUE(first);  // records the build of the pending files
        }
        put_file(layout::pending_path(dir_, 1), "ddddXXXX");
      }
      auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true, kStagingRoom,
                                     streamed_above);
      ASSERT_TRUE(assembly);
      Assembly& a = **assembly;
      if (held) {
        a.keep_written(1, {true, false});
        a.from_pending(blake3_hex("dddd"), 1, 0);
      }
      for (std::string_view bytes : {"cccc", "ffff", "aaaa", "eeee", "dddd", "bbbb"}) {
        const std::string hash = blake3_hex(bytes);
        auto placed = a.place(hash, bytes);
        ASSERT_TRUE(placed) << placed.error().text();
        const bool expected = bytes != "aaaa" && bytes != "eeee" && !(held && bytes == "dddd");
        EXPECT_EQ(*placed, expected) << bytes;
        if (*placed) {
          a.staged(hash);
          EXPECT_FALSE(is_staged(dir_, hash, 4)) << bytes;
        } else {
          stage(a, bytes);
        }
      }
      const auto done = a.finish();
      ASSERT_TRUE(done) << message(done);
      EXPECT_EQ(contents(layout::pending_path(dir_, 0)), "aaaabbbbaaaacccc");
      EXPECT_EQ(contents(layout::pending_path(dir_, 1)), "ddddeeee");
      EXPECT_EQ(contents(layout::pending_path(dir_, 2)), "eeeeffff");
    }
  }
}

// A chunk that cannot be written in place is the download's failure, with the system's reason.
TEST_F(AssembleTest, AChunkThatCannotBeWrittenInPlaceIsAnError) {
  const auto build = make_build("b1", {{"a.bin", "aaaabbbb"}});
  struct Full : FileOps {
    ssize_t write_at(int, const void*, std::size_t, off_t) override {
      errno = ENOSPC;
      return -1;
    }
  } full;
  auto assembly = Assembly::open(dir_, nullptr, build.manifest, cancel_, true);
  ASSERT_TRUE(assembly);
  const ScopedFileOps use(full);
  const auto placed = (*assembly)->place(blake3_hex("aaaa"), "aaaa");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, IoKind::kStorageFull);
}

}  // namespace
}  // namespace kavro::install
