// The install run against a studio whose signed builds are hostile (a buggy or compromised
// pipeline) and against an install folder that something else changed. In every case nothing
// outside the install folder changes, the answer is a clear error or a finished install, and a
// later run with a good release finishes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/install_state.h"
#include "core/install/install.h"
#include "core/install/install_layout.h"
#include "tests/support/install_fixture.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using test_support::InstallFixture;
using test_support::seeded_bytes;
using test_support::Tree;
using ::testing::HasSubstr;

// In pieces of 4096 bytes, Game.exe is three and a 10-byte tail, level1.pak exactly two and
// copy.pak exactly one.
Tree game_a() {
  return {
      {"Game.exe", seeded_bytes(1, 3 * 4096 + 10, false)},
      {"data/level1.pak", seeded_bytes(2, 2 * 4096, false)},
      {"data/copy.pak", seeded_bytes(3, 4096, false)},
      {"readme.txt", "hello"},
  };
}

// Build b covers an edit, a move and a removal. Offset 10 changes only the first 4096 bytes of
// Game.exe, and offset 5000 only the second 4096 of level1.pak. copy.pak moves from data to docs
// with its bytes unchanged, so it must be copied before the old entry is erased.
Tree game_b() {
  Tree b = game_a();
  b["Game.exe"].replace(10, 4, "edit");
  b["data/level1.pak"].replace(5000, 3, "new");
  b["docs/copy.pak"] = b["data/copy.pak"];
  b.erase("data/copy.pak");
  return b;
}

// A digest of everything below `root`: names, kinds, link targets and contents.
std::string folder_digest(const fs::path& root) {
  // Entries are joined in the order the iterator gives them, which the standard leaves open, so
  // the digest is for comparing one folder with itself before and after a run, not two folders
  // with equal contents.
  std::string all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // The status of the entry itself, not of what it points to: a link is recorded by its target,
    // and a FIFO by name and type without being opened, which could block.
    const auto st = it->symlink_status();
    all += it->path().lexically_relative(root).string();
    all += '\0' + std::to_string(static_cast<int>(st.type())) + '\0';
    if (fs::is_symlink(st)) all += fs::read_symlink(it->path()).string();
    if (fs::is_regular_file(st)) all += read_file(it->path()).value();
    all += '\0';
  }
  return blake3_hex(all);
}

void link(const fs::path& at, const fs::path& target) {
  // Whatever stands at `at`, even a full folder, has to go first, since a symlink cannot be
  // created over an existing name. If `at` is itself a link, only the link is removed and its
  // target stays.
  fs::remove_all(at);
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Holds the published builds, the install folder and a folder beside it that must not change. The
// tests install through `run`, and compare `folder_digest(outside_)` around the runs that could
// reach out.
class HostileTest : public ::testing::Test {
 protected:
  HostileTest() {
    // Something worth taking: files a redirected write, rename or removal would change.
    outside_ = fx_.root() / "outside";
    // The names mirror the game's on purpose. Once `data` links here, data/copy.pak resolves to
    // this copy.pak, the very path that the update to b removes.
    test_support::write_tree(outside_, {{"data/level1.pak", "outside level"},
                                        {"copy.pak", "outside copy"},
                                        {"secret.txt", "outside secret"}});
  }

  [[nodiscard]] std::expected<InstallReport, InstallError> run(
      const session_format::BuildRelease& release) {
    // The source and the cancel flag are new for each run, so a later run carries on from what is
    // in the install folder, not from an earlier run's objects.
    test_support::StoreBuildSource source(fx_.base_url(), release);
    return install(fx_.request(), source, new_cancel_flag(), [](const Progress&) {});
  }

  // A failed ASSERT here ends only this helper; the calling test records the failure and goes on.
  void install_ok(const session_format::BuildRelease& release) {
    const auto done = run(release);
    ASSERT_TRUE(done) << install_error_message(done.error());
  }

  // Every file of the tree is in the install folder as published.
  void expect_tree(const Tree& tree) {
    // Looks only for the files of `tree`; others in the install folder are not reported.
    const Tree on_disk = test_support::read_tree(fx_.install_dir());
    for (const auto& [path, bytes] : tree) {
      const auto it = on_disk.find(path);
      ASSERT_NE(it, on_disk.end()) << path;
      // Compared inside EXPECT_TRUE so that a mismatch prints the path instead of kilobytes of
      // binary data.
      EXPECT_TRUE(it->second == bytes) << path;
    }
  }

  InstallFixture fx_;
  fs::path outside_;
};

// One file "f" of `size` bytes declared over the given chunk bytes.
session_format::BuildManifest manifest_of(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::map<std::string, std::string>& chunks) {
  // Each file gets exactly one chunk holding all its bytes, and files with equal bytes share it.
  // For {"a", "1"} and {"a/b", "2"} the chunks get indexes 0 and 1; had both held "1", both files
  // would refer to index 0. Paths are taken as given, so bad ones reach the manifest.
  session_format::BuildManifest m;
  m.schema = "kavro.build-manifest/v1";
  m.project_id = "proj";
  for (const auto& [path, bytes] : files) {
    const std::string hash = blake3_hex(bytes);
    std::uint32_t index = 0;
    while (index < m.chunks.size() && m.chunks[index].hash != hash) ++index;
    // The search ran off the end, so `index` is already the position the new chunk will take.
    if (index == m.chunks.size()) {
      m.chunks.push_back({hash, static_cast<std::uint32_t>(bytes.size()), false});
      chunks[hash] = bytes;
    }
    m.files.push_back({path, bytes.size(), {index}});
  }
  return m;
}

TEST_F(HostileTest, SignedBuildsThatWouldReachOutsideOrWedgeTheFolderAreRefused) {
  const std::string outside_file = (outside_ / "secret.txt").string();
  // Has the form of an install journal, with an entry that names the outside file as the staged
  // source of stolen.txt.
  const std::string planted_journal =
      R"({"schema": "kavro.install-journal/v1", "entries": [{"path": "stolen.txt", "from_staged": ")" +
      outside_file + R"("}]})";
  // `edit` is null where the paths alone make the manifest bad. Otherwise it alters the finished
  // manifest into something `manifest_of` would not build. `error` is the part of the message that
  // shows which rule refused it.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    void (*edit)(session_format::BuildManifest&);
    std::string error;
  };
  // Each row is aimed at one rule. The 256-byte name is one over the limit. The declared size is
  // 2^32, which would become 0 if cut to 32 bits, against the 5 bytes of "small". A million
  // references to the empty chunk still add up to the declared 0 bytes, so the size rule cannot
  // catch them.
  const Row rows[] = {
      {"a journal planted in the engine's folder",
       {{".kavro-install/journal.json", planted_journal}, {"Game.exe", "x"}},
       nullptr,
       "`path` is inside `.kavro-install`"},
      {"a chunk planted in staging",
       {{".kavro-staging/x", "x"}},
       nullptr,
       "`path` is inside `.kavro-staging`"},
      {"a file that is a folder of another",
       {{"a", "1"}, {"a/b", "2"}},
       nullptr,
       "file \"a/b\": `path` is inside file \"a\""},
      {"a name over 255 bytes",
       {{std::string(256, 'n'), "1"}},
       nullptr,
       "a `path` component is longer than 255 bytes"},
      {"a path over 4000 bytes",
       {{"long", "1"}},
       [](session_format::BuildManifest& m) {
         // Every component within 255 bytes, the whole path not.
         std::string path;
         // Twenty components of 250 bytes and a slash make 5020 bytes, 5021 with the final "f".
         for (int i = 0; i < 20; ++i) path += std::string(250, 'p') + "/";
         m.files[0].path = path + "f";
       },
       "`path` is longer than 4000 bytes"},
      {"sizes that do not add up",
       {{"big.pak", "small"}},
       [](session_format::BuildManifest& m) { m.files[0].size = 4'294'967'296; },
       "its chunks add up to 5 bytes, the manifest declares 4294967296"},
      {"many references to the empty chunk",
       {{"empty", ""}},
       [](session_format::BuildManifest& m) { m.files[0].chunks.assign(1'000'000, 0); },
       "the empty chunk may only stand alone"},
  };
  const auto a = fx_.publish(game_a(), "a", 1);
  install_ok(a.release);
  // Rises with every row, so each hostile build is newer than build a and its refusal must come
  // from its manifest. The seven rows take 2 to 8, which leaves 9 for build b.
  std::uint64_t seq = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = folder_digest(outside_);
    std::map<std::string, std::string> chunks;
    auto manifest = manifest_of(row.files, chunks);
    if (row.edit != nullptr) row.edit(manifest);
    const auto hostile = fx_.publish_unchecked(manifest, chunks, "hostile", seq++);
    const auto refused = run(hostile.release);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, InstallError::Kind::kManifest);
    EXPECT_THAT(install_error_message(refused.error()), HasSubstr(row.error));
    EXPECT_EQ(folder_digest(outside_), before);
    EXPECT_EQ(load_install_state(fx_.install_dir()).value()->seq, 1u);  // still build a
    expect_tree(game_a());
  }
  const auto b = fx_.publish(game_b(), "b", seq);
  install_ok(b.release);
  expect_tree(game_b());
}

// Each row changes the folder after build a is installed, then the update to b runs.
TEST_F(HostileTest, AChangedFolderNeverLeadsOutsideAndTheUpdateFinishes) {
  struct Row {
    const char* name;
    void (*change)(const fs::path& dir, const fs::path& outside);
  };
  const Row rows[] = {
      {"a game folder is a link outside",
       [](const fs::path& dir, const fs::path& outside) { link(dir / "data", outside); }},
      {"the engine's folder is a link outside",
       [](const fs::path& dir, const fs::path& outside) {
         // Must come before `link`, which deletes the real engine folder. The link then leads to a
         // valid state file, so the folder looks installed to anything that follows it.
         fs::copy_file(layout::state_path(dir), outside / "state.json");
         link(layout::engine_dir(dir), outside);
       }},
      {"the pending folder is a link outside",
       [](const fs::path& dir, const fs::path& outside) {
         link(layout::pending_dir(dir), outside);
       }},
      {"the staging folder is a link outside",
       [](const fs::path& dir, const fs::path& outside) {
         link(layout::staging_dir(dir), outside);
       }},
      {"temporary names are links outside",
       [](const fs::path& dir, const fs::path& outside) {
         // Both links share one target, so a write through either shows as a changed secret.txt in
         // the digest.
         link(layout::state_temp_path(dir), outside / "secret.txt");
         link(layout::journal_temp_path(dir), outside / "secret.txt");
       }},
      {"a staged chunk is a link to an outside file of the right size",
       [](const fs::path& dir, const fs::path& outside) {
         // The first chunk of b's changed Game.exe.
         std::string first = game_b()["Game.exe"].substr(0, 4096);
         // The name is the right hash and the size is the right 4096 bytes, but the content is all
         // 'x', so a check of the size alone would accept it.
         test_support::write_tree(outside, {{"chunk", std::string(4096, 'x')}});
         link(layout::staged_path(dir, blake3_hex(first)), outside / "chunk");
       }},
      {"an installed file is a FIFO",
       [](const fs::path& dir, const fs::path&) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
         // Build b's docs/copy.pak has the bytes this path used to hold, which gives the update a
         // reason to look at it.
         fs::remove(dir / "data" / "copy.pak");
         ASSERT_EQ(::mkfifo((dir / "data" / "copy.pak").c_str(), 0600), 0);
       }},
  };
  const auto a = fx_.publish(game_a(), "a", 1);
  const auto b = fx_.publish(game_b(), "b", 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a fresh install of a; links left by the row before are removed without
    // touching what they point to.
    fs::remove_all(fx_.install_dir());
    install_ok(a.release);
    row.change(fx_.install_dir(), outside_);
    // Taken after the change, because some rows add files of their own to the outside folder.
    const std::string before = folder_digest(outside_);
    const auto done = run(b.release);
    ASSERT_TRUE(done) << install_error_message(done.error());
    EXPECT_EQ(folder_digest(outside_), before);
    expect_tree(game_b());
    // The link must have been replaced by a real folder, as build b still has a file below `data`.
    EXPECT_FALSE(fs::is_symlink(fx_.install_dir() / "data"));
  }
}

// A write past the file-size limit fails with its I/O error instead of ending the process; the
// launcher ignores SIGXFSZ, as this test does.
TEST_F(HostileTest, AFileSizeLimitIsAnErrorAndALaterRunFinishes) {
  const auto a = fx_.publish(game_a(), "a", 1);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Game.exe, at 12298 bytes, goes over this limit, while level1.pak is exactly 8192 and fits.
  // Only the soft limit is lowered, so the process can raise it again without privileges.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto limited = run(a.release);
  // The limit holds for the whole process, so it is put back before the result is checked: a
  // failed assertion would otherwise leave it in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, InstallError::Kind::kIo);
  EXPECT_EQ(limited.error().io.kind, IoKind::kFileTooLarge);
  // Runs on the same folder, with whatever the failed run left in it.
  install_ok(a.release);
  expect_tree(game_a());
}

}  // namespace
}  // namespace kavro::install
