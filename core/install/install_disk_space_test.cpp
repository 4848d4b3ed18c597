// Installs onto a file system of a set size: a tmpfs mounted in a mount namespace of this test
// process's own (as root, or inside a user namespace of its own), so the disk really runs out.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/install/install.h"
#include "core/install/install_layout.h"
#include "tests/support/install_fixture.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using test_support::seeded_bytes;
using test_support::Tree;
using ::testing::IsEmpty;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a mount namespace of the process's own before any test starts a thread: a user
// namespace can only be entered while the process has one thread. Nothing mounted in it is seen
// outside.
class MountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return;
      if (!write_text("/proc/self/setgroups", "deny") ||
          !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
          !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        return;
      }
    }
    entered = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  static inline bool entered = false;
};

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new MountNamespace);

// A tmpfs of a given size at a fresh folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : path_(at) {}
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Mounts it, or changes its size; false where the system allows no mount.
  bool resize(std::uint64_t bytes) {
    if (!MountNamespace::entered) return false;
    std::error_code ec;
    fs::create_directories(path_, ec);
    const std::string options = fmt::format("size={},mode=0700", bytes);
    const unsigned long flags = mounted_ ? MS_REMOUNT : 0;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  std::uint64_t used() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return (st.f_blocks - st.f_bfree) * st.f_frsize;
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

class DiskSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.resize(64 * kMiB)) GTEST_SKIP() << "no tmpfs can be mounted here";
  }

  std::expected<InstallReport, InstallError> run(test_support::StoreBuildSource& source) {
    InstallRequest request = fx_.request(4);
    request.install_dir = disk_.path() / "game";
    return install(request, source, new_cancel_flag(), [](const Progress&) {});
  }

  Tree installed() { return test_support::read_tree(disk_.path() / "game"); }

  test_support::InstallFixture fx_;
  SmallDisk disk_{fx_.root() / "disk"};
};

// A game of one file larger than a part of the staging room.
Tree one_large_file(std::uint32_t seed) {
  return {{"Game.exe", seeded_bytes(seed, 4096, false)},
          {"data/world.pak", seeded_bytes(seed + 1, 160 * kMiB, false)}};
}

// A first install needs little more than the game: its one large file is written as its chunks
// come, and they leave staging as it goes, so staging and the file never both hold it.
TEST_F(DiskSpaceTest, AFirstInstallOfOneLargeFileFitsInLittleMoreThanTheGame) {
  const Tree game = one_large_file(1);
  const auto a = fx_.publish(game, "build-a", 1, kMiB);
  ASSERT_TRUE(disk_.resize(160 * kMiB + 96 * kMiB));
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const auto r = run(source);
  ASSERT_TRUE(r) << install_error_message(r.error());
  EXPECT_THAT(test_support::tree_differences(installed(), game), IsEmpty());
}

// An update that changes one chunk of a large file needs the old game, the file it rewrites and
// little more: its unchanged chunks are copied from the installed file, never staged.
TEST_F(DiskSpaceTest, AnUpdateOfOneChunkFitsInTheFileItRewritesAndLittleMore) {
  const Tree a_tree = one_large_file(1);
  Tree b_tree = a_tree;
  b_tree["data/world.pak"][77 * kMiB + 5] ^= 1;
  const auto a = fx_.publish(a_tree, "build-a", 1, kMiB);
  const auto b = fx_.publish(b_tree, "build-b", 2, kMiB);
  ASSERT_TRUE(disk_.resize(2 * 160 * kMiB + 48 * kMiB));
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  ASSERT_TRUE(run(source));
  source.set_release(b.release);
  const auto r = run(source);
  ASSERT_TRUE(r) << install_error_message(r.error());
  EXPECT_EQ(r->chunks_fetched, 1u);
  EXPECT_THAT(test_support::tree_differences(installed(), b_tree), IsEmpty());
}

// A run that fails for lack of space keeps what it downloaded where the next run finds it: the
// next run with the same space gets at least as far, and one with room enough finishes without
// fetching any chunk the folder held.
TEST_F(DiskSpaceTest, ARunOutOfSpaceLeavesWhatTheNextRunCarriesOn) {
  const Tree game = one_large_file(3);
  const auto a = fx_.publish(game, "build-a", 1, kMiB);
  ASSERT_TRUE(disk_.resize(100 * kMiB));
  test_support::StoreBuildSource source(fx_.base_url(), a.release);
  const auto first = run(source);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, InstallError::Kind::kIo);
  EXPECT_THAT(install_error_message(first.error()), ::testing::HasSubstr("space"));
  const std::uint64_t after_first = disk_.used();

  const auto second = run(source);
  ASSERT_FALSE(second);
  EXPECT_THAT(install_error_message(second.error()), ::testing::HasSubstr("space"));
  EXPECT_GE(disk_.used() + kMiB, after_first);

  ASSERT_TRUE(disk_.resize(160 * kMiB + 96 * kMiB));
  const auto third = run(source);
  ASSERT_TRUE(third) << install_error_message(third.error());
  EXPECT_EQ(third->chunks_fetched + third->chunks_staged, third->chunks_total);
  EXPECT_GE(third->chunks_staged, 60u);  // what the 100 MiB held
  EXPECT_THAT(test_support::tree_differences(installed(), game), IsEmpty());
}

}  // namespace
}  // namespace kavro::install
