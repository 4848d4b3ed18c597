// Writing a saved download: the temporary file beside the target and the rename over it, with
// the system's text when a step fails.
#include "launcher/host/save_download.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  // A directory iterator promises no order, so the lists are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveDownload, WritesTheWholeFileUnderItsNameOrLeavesTheFolderAsItWas) {
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const struct {
    const char* what;
    const char* target;  // in the folder
    bool older_file;     // the target is a file already
    bool folder_there;   // the target's folder exists
    std::string error;   // empty: saved
  } kCases[] = {
      {"a new name", "Game - NDA 1.txt", false, true, ""},
      {"over an older file", "Game - NDA 1.txt", true, true, ""},
      {"onto a folder", "sub", false, true, "Is a directory (os error 21)"},
      {"into a folder that is gone", "gone/Game - NDA 1.txt", false, false,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder folder;
    // The source lies outside "to", so the listings of that folder show only what save_file did
    // there.
    const fs::path from = folder.path() / "received";
    // A carriage return and a multi-byte character would show any change made to the bytes on the
    // way.
    const std::string bytes = "the whole text\r\n\xe0\xb8\x9c\n";
    write(from, bytes);
    fs::create_directory(folder.path() / "to");
    // Present in every case. As the target it makes the rename fail after the temporary file is
    // fully written, which tests the clean-up as well as the text.
    fs::create_directory(folder.path() / "to" / "sub");
    const fs::path target = folder.path() / "to" / c.target;
    if (c.older_file) write(target, "older");
    const auto before = names(folder.path() / "to");

    auto saved = save_file(from, target);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(read(target), bytes);
      struct stat info {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      // With a mask of 022 this expects 0666 & ~022 = 0644.
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "the usual permissions of a new file";
      auto expected = before;
      // Replacing an older file adds no name to the folder.
      if (!c.older_file) expected.push_back(c.target);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names(folder.path() / "to"), expected) << "no temporary file left";
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), c.error);
      EXPECT_EQ(names(folder.path() / "to"), before);
    }
    // Checked after success and failure alike: save_file only reads its source, and removing it is
    // left to the caller.
    EXPECT_EQ(read(from), bytes);
  }
}

TEST(SaveDownload, AFileThatCannotBeWrittenIsToldWithTheSystemsText) {
  test_support::TempFolder folder;
  const fs::path from = folder.path() / "received";
  write(from, std::string(4096, 'x'));
  fs::create_directory(folder.path() / "to");
  // A limit on file sizes in a child, so that the test's own process keeps none.
  const pid_t child = ::fork();
  if (child == 0) {
    // The first write can store just 16 of the 4096 bytes and the next one fails. SIGXFSZ has to
    // be ignored, as by default it would end the child before write could return the error.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    auto saved = save_file(from, folder.path() / "to" / "big.txt");
    // _exit leaves without running destructors or exit handlers that the child copied from the
    // test process; the verdict travels in the exit status.
    _exit(!saved && saved.error().text() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal fails here as well, since it has no exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The partly written temporary file must be gone too.
  EXPECT_TRUE(names(folder.path() / "to").empty());
}

}  // namespace
}  // namespace kavro::host
