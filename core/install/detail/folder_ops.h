// The engine's file operations on an install folder. Two rules hold for everything here:
//
// - Nothing below the install folder follows a symbolic link. Folders are opened with
//   O_NOFOLLOW | O_DIRECTORY and every open, rename, removal and folder creation works relative
//   to an open folder, so a link planted anywhere below the install folder can never redirect a
//   write, a rename or a removal outside it. The install folder itself is the launcher's choice
//   and is opened as given.
// - Every call that changes the disk goes through one seam, FileOps (core/common/file_ops.h): the
//   real system calls by default, and in tests a layer that can drop whatever was not yet flushed
//   (a power cut).
//
// Threads: any thread. The seam is swapped only by tests, while no install runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/common/file_ops.h"
#include "core/common/io_error.h"
#include "core/common/unique_fd.h"

namespace kavro::install {

// The install folder itself, following links in its own path. A missing one is created (with
// its parents) when `create` is set.
[[nodiscard]] std::expected<UniqueFd, IoError> open_install_folder(
    const std::filesystem::path& path, bool create);

// Takes the exclusive lock of the install folder (.kavro-install/install.lock, created, never
// removed), held until the answer is closed; the folder and its engine folder are created. When
// another run holds it the answer is at once kResourceBusy "another install of {folder} is
// running", and nothing has changed.
[[nodiscard]] std::expected<UniqueFd, IoError> lock_install_folder(
    const std::filesystem::path& install_dir);

// One of the engine's own folders (.kavro-install, .kavro-staging, pending) inside `parent`.
// With `create`, a missing folder is made, and whatever else stands at the name (a link, a
// file) is removed first, never followed; a folder made here is flushed into its parent. Without
// it, anything but a real folder is kNotFound.
[[nodiscard]] std::expected<UniqueFd, IoError> open_engine_folder(int parent, std::string_view name,
                                                                  bool create);

// The folder that holds the "/"-separated relative `path` (already checked by the path rules),
// walked one component at a time. With `make`, missing folders are created, a link standing for
// a folder is removed as a link and replaced by a folder, and any other non-folder in the way is
// moved aside (kept under a name beside it). Without it, a missing folder, a link or a
// non-folder on the way is kNotFound. The answer's second member is the last component.
// `changed`, when given, collects every folder whose entries this call changed.
struct Parent {
  UniqueFd folder;
  std::string name;
};
class FolderSet;
[[nodiscard]] std::expected<Parent, IoError> open_parent(int root, std::string_view path, bool make,
                                                         FolderSet* changed = nullptr);

// Folders whose entries changed, each held open once, to be flushed together.
class FolderSet {
 public:
  // Keeps its own descriptor of the folder `fd`, unless the folder is there already.
  [[nodiscard]] std::expected<void, IoError> add(int fd);
  [[nodiscard]] std::expected<void, IoError> flush_all();

 private:
  std::map<std::pair<dev_t, ino_t>, UniqueFd> folders_;
};

// Starts a thread of the engine. A thread the system refuses throws std::system_error, as
// std::jthread's constructor does; tests refuse threads here (ScopedThreadRefusal).
template <class F>
[[nodiscard]] std::jthread start_thread(F&& body);

// Tests only: while it lives, the thread starts for which `refuse` answers true (called with
// the count of starts so far, from 1) fail as the system's refusal (EAGAIN) would.
class ScopedThreadRefusal {
 public:
  explicit ScopedThreadRefusal(std::function<bool(int)> refuse);
  ~ScopedThreadRefusal();
  ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
  ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;
};

namespace detail {
// Throws the system's refusal when a test refuses this start.
void check_thread_start();
}  // namespace detail

template <class F>
std::jthread start_thread(F&& body) {
  detail::check_thread_start();
  return std::jthread(std::forward<F>(body));
}

// Runs `step(i)` for every i below `count`, shared out in stripes between this thread and up to
// `threads` - 1 more; a stripe no thread could be started for is run here too. For steps that
// wait on the disk side by side (flushes) or free memory (removals) while nothing else runs.
void run_striped(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& step);

// Reads a regular file whole; a link, FIFO, device or folder at `name` is refused without
// blocking (kInvalidInput), a missing one is kNotFound. At most `cap` bytes: a longer file fails
// with kFileTooLarge.
[[nodiscard]] std::expected<std::string, IoError> read_regular(int dir, std::string_view name,
                                                               std::size_t cap);

// Opens a regular file for reading, never through a link and never blocking on a FIFO.
[[nodiscard]] std::expected<UniqueFd, IoError> open_regular(int dir, std::string_view name);
// The same for writing, through the seam; the file is neither created nor cut.
[[nodiscard]] std::expected<UniqueFd, IoError> open_regular_for_writing(int dir,
                                                                        std::string_view name);

// Creates `name` for writing afresh (a stale file of that name removed first, then created
// exclusively, so never through a link) and leaves it open.
[[nodiscard]] std::expected<UniqueFd, IoError> create_new_file(int dir, std::string_view name);

// Appends the whole of `source` to `out` inside the kernel where it can; answers the bytes
// appended.
[[nodiscard]] std::expected<std::uint64_t, IoError> append_from(int out, int source);

// Removes `name` inside `dir` with everything in it, never following a link (a link is removed
// as a link). A missing name is not an error.
[[nodiscard]] std::expected<void, IoError> remove_tree(int dir, std::string_view name);

// Renames `name` aside within `dir` to "<name>.kavro-moved-<UTC time>[-n]", a free name; the
// answer is the name chosen.
[[nodiscard]] std::expected<std::string, IoError> move_aside(int dir, std::string_view name);

// What stands at `name` in `dir`, not following a link: the st_mode bits, or 0 when nothing
// (or anything unreadable) does.
unsigned entry_type(int dir, std::string_view name);

}  // namespace kavro::install
