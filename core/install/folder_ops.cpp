/*
 * Carries out the install's file-system work relative to open folder descriptors, so a link that
 * appears below the install folder is refused or replaced rather than followed. A run takes the
 * folder's lock first, opens the engine's folders and walks manifest paths down from the install
 * folder's descriptor. Folders whose entries change on such a walk are gathered in a FolderSet,
 * which flushes them together on several threads. Failures come back as IoError values built from
 * errno, while run_striped passes exceptions on. The hook that refuses thread starts is
 * process-wide state behind one mutex.
 */
#include "core/install/detail/folder_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

std::unexpected<IoError> not_found() {
  return os_error(ENOENT);
}

// With these flags a link fails to open as ELOOP or ENOTDIR, and a plain file as ENOTDIR, so
// callers treat both codes as "something else stands here".
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders flushed at once by FolderSet::flush_all.
constexpr std::size_t kFlushThreads = 8;

// Gives 16 characters with no colon or separator, so the stamp can be part of a file name. It is
// only as fine as one second, which is why move_aside adds a counter.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::mutex g_refusal_mutex;
// Runs with g_refusal_mutex held, so it must not come back into check_thread_start or create a
// ScopedThreadRefusal: the mutex is not recursive. While it is empty, starts are not counted.
std::function<bool(int)> g_refuse_thread;
int g_thread_starts = 0;

}  // namespace

namespace detail {
// Starts are numbered from 1 since the hook was set: a hook answering n >= 3 lets two through and
// refuses the third. The refusal is a std::system_error, the type run_striped catches to carry on
// with fewer threads.
void check_thread_start() {
  std::lock_guard lock(g_refusal_mutex);
  if (!g_refuse_thread) return;
  if (g_refuse_thread(++g_thread_starts)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "refused");
  }
}
}  // namespace detail

// The count starts again with each refusal, and the destructor clears the hook instead of
// restoring an earlier one, so two of these must not overlap.
ScopedThreadRefusal::ScopedThreadRefusal(std::function<bool(int)> refuse) {
  std::lock_guard lock(g_refusal_mutex);
  g_refuse_thread = std::move(refuse);
  g_thread_starts = 0;
}

ScopedThreadRefusal::~ScopedThreadRefusal() {
  std::lock_guard lock(g_refusal_mutex);
  g_refuse_thread = nullptr;
}

// The lock lasts as long as the returned descriptor stays open, so the caller keeps it for the
// whole run. The lock file itself stays behind; its existence says nothing about whether a run is
// active.
std::expected<UniqueFd, IoError> lock_install_folder(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir, true);
  if (!root) return std::unexpected(std::move(root.error()));
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, true);
  if (!engine) return std::unexpected(std::move(engine.error()));
  UniqueFd lock(file_ops().open_at(engine->get(), std::string(layout::kLockFile).c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!lock) return os_error(errno);
  // Another open of the file, in this process too, conflicts: the lock is the open file's.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          IoError::custom(IoKind::kResourceBusy,
                          fmt::format("another install of {} is running", install_dir.string())));
    }
    return os_error(errno);
  }
  return lock;
}

// Answers the S_IFMT bits of the entry itself, so a link gives S_IFLNK. Zero stands for a missing
// entry, a refused name and a failed look alike, so it is no proof that the name is free.
unsigned entry_type(int dir, std::string_view name) {
  struct stat st {};
  if (!is_plain_name(name)) return 0;
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

std::expected<UniqueFd, IoError> open_install_folder(const std::filesystem::path& path,
                                                     bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
  }
  // No O_NOFOLLOW here, unlike the folders below: the install folder may itself be reached through
  // a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  return fd;
}

std::expected<UniqueFd, IoError> open_engine_folder(int parent, std::string_view name_view,
                                                    bool create) {
  if (!is_plain_name(name_view)) return os_error(EINVAL);
  const std::string name(name_view);
  FileOps& ops = file_ops();
  // A missing folder takes two rounds: the first creates it, the second opens it. The third leaves
  // room for one change by someone else in between; after that the answer is ELOOP.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) return fd;
    const int e = errno;
    if (e != ENOENT && e != ELOOP && e != ENOTDIR) return os_error(e);
    if (!create) return not_found();
    if (e != ENOENT) {
      // A link or a file where the engine keeps its folder: removed, never followed.
      if (ops.unlink_at(parent, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
    }
    if (ops.make_dir_at(parent, name.c_str(), 0777) != 0) {
      // EEXIST means the name was taken since the open failed; the next round opens what is there
      // or clears it away.
      if (errno != EEXIST) return os_error(errno);
    } else if (ops.sync(parent) != 0) {
      // A new engine folder is flushed into its parent at once: what is written inside it later
      // is flushed on the assumption that the folder itself survives a power cut.
      return os_error(errno);
    }
  }
  return os_error(ELOOP);
}

// For "a/b/c.txt" this opens `a`, then `b` inside it, and returns b's descriptor with the name
// "c.txt", which is not looked up. With `make`, missing folders are created, and each folder that
// gained an entry goes into `changed` for the caller to flush. Without it, a missing folder or a
// link or file in its place reads as not found.
std::expected<Parent, IoError> open_parent(int root, std::string_view path, bool make,
                                           FolderSet* changed) {
  FileOps& ops = file_ops();
  // The walk starts at `root` itself and owns each folder it opens below it.
  UniqueFd held;
  int current = root;
  while (true) {
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    const std::string name(path.substr(0, slash));
    path.remove_prefix(slash + 1);
    if (name.empty() || name == ".") continue;
    if (!is_plain_name(name)) return os_error(EINVAL);
    UniqueFd next;
    for (int attempt = 0; attempt < 3 && !next; ++attempt) {
      next = UniqueFd(::openat(current, name.c_str(), kFolderFlags));
      if (next) break;
      const int e = errno;
      if (e != ENOENT && e != ELOOP && e != ENOTDIR) return os_error(e);
      if (!make) return not_found();
      // A link is simply removed, but any other non-folder may be the user's file and is kept
      // under a new name. If the entry has gone or become a folder by now, nothing is cleared and
      // the next open decides.
      if (e != ENOENT) {
        const unsigned type = entry_type(current, name);
        if (type == S_IFLNK) {
          if (ops.unlink_at(current, name.c_str(), 0) != 0 && errno != ENOENT) {
            return os_error(errno);
          }
        } else if (type != 0 && type != S_IFDIR) {
          if (auto moved = move_aside(current, name); !moved) {
            return std::unexpected(std::move(moved.error()));
          }
        }
      }
      if (ops.make_dir_at(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return os_error(errno);
      }
      // It is `current`, the folder holding the new entry, that needs the flush for the entry to
      // survive a power cut.
      if (changed != nullptr) {
        if (auto added = changed->add(current); !added) {
          return std::unexpected(std::move(added.error()));
        }
      }
    }
    if (!next) return os_error(ELOOP);
    // The assignment closes the previous folder, so it has to come after `next` was opened
    // relative to it.
    held = std::move(next);
    current = held.get();
  }
  if (!is_plain_name(path)) return os_error(EINVAL);
  if (!held) {
    // With no folder in the path the parent is `root`, which stays the caller's; the duplicate
    // gives Parent a descriptor of its own to close.
    held = UniqueFd(::dup(root));
    if (!held) return os_error(errno);
  }
  return Parent{std::move(held), std::string(path)};
}

std::expected<void, IoError> FolderSet::add(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // Device and inode identify the folder however it was reached, so many files moved into one
  // folder cost one flush. The duplicate kept below holds the inode in use, so its number cannot
  // pass to another folder meanwhile.
  const auto key = std::pair(st.st_dev, st.st_ino);
  if (folders_.contains(key)) return {};
  UniqueFd own(::dup(fd));
  if (!own) return os_error(errno);
  folders_.emplace(key, std::move(own));
  return {};
}

// The folders flush side by side: their changes share the file system's next journal commit,
// which one flush after another would wait for again and again.
std::expected<void, IoError> FolderSet::flush_all() {
  std::vector<int> fds;
  for (const auto& [key, fd] : folders_) fds.push_back(fd.get());
  std::vector<std::expected<void, IoError>> results(fds.size());
  // Each step writes only its own slot of `results`, so no lock is needed.
  run_striped(fds.size(), kFlushThreads, [&](std::size_t i) { results[i] = flush(fds[i]); });
  for (auto& result : results) {
    if (!result) return result;
  }
  // Reached only when every flush succeeded; after a failure the set stays whole and another call
  // flushes all of it again.
  folders_.clear();
  return {};
}

void run_striped(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& step) {
  // Ten steps on four threads make four stripes, and stripe 1 runs steps 1, 5 and 9. A count of
  // zero still gives one stripe, which runs nothing. A step that throws ends its own stripe; the
  // steps left in it are not run.
  const std::size_t stripes = std::max<std::size_t>(std::min(count, threads), 1);
  const auto run_stripe = [&](std::size_t stripe) {
    for (std::size_t i = stripe; i < count; i += stripes) step(i);
  };
  // What a step throws on another thread (out of memory) is thrown here once all are done.
  std::vector<std::exception_ptr> thrown(stripes);
  {
    // The pool's block ends before `thrown` is read: destroying the jthreads joins them, also when
    // stripe 0 throws here, so no thread outlives the locals it refers to.
    std::vector<std::jthread> pool;
    std::size_t started = 1;
    try {
      for (; started < stripes; ++started) {
        // `started` is captured by value because the loop goes on changing it while the thread
        // runs.
        pool.push_back(start_thread([&, started] {
          try {
            run_stripe(started);
          } catch (...) {
            thrown[started] = std::current_exception();
          }
        }));
      }
    } catch (const std::system_error&) {
      // No more threads now: this one takes the stripes left.
    }
    run_stripe(0);
    // If the start of stripe 3 of 8 is refused, `started` is still 3, and this thread runs stripe
    // 0 and then 3 to 7.
    for (std::size_t stripe = started; stripe < stripes; ++stripe) run_stripe(stripe);
  }
  for (const auto& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

namespace {

// A regular file opened with `access`, never through a link and never blocking on a FIFO.
std::expected<UniqueFd, IoError> open_regular_as(int dir, std::string_view name, int access) {
  if (!is_plain_name(name)) return os_error(EINVAL);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(access == O_RDONLY ? ::openat(dir, std::string(name).c_str(), flags)
                                 : file_ops().open_at(dir, std::string(name).c_str(), flags, 0));
  if (!fd) {
    if (errno == ELOOP) {
      return std::unexpected(IoError::custom(IoKind::kInvalidInput, "not a regular file"));
    }
    return os_error(errno);
  }
  struct stat st {};
  // The type is checked on the open descriptor, not the name, so what was checked is what the
  // caller gets.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(IoKind::kInvalidInput, "not a regular file"));
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<UniqueFd, IoError> open_regular(int dir, std::string_view name) {
  return open_regular_as(dir, name, O_RDONLY);
}

std::expected<UniqueFd, IoError> open_regular_for_writing(int dir, std::string_view name) {
  return open_regular_as(dir, name, O_WRONLY);
}

std::expected<std::string, IoError> read_regular(int dir, std::string_view name, std::size_t cap) {
  auto fd = open_regular(dir, name);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  const auto too_large = [&] {
    return std::unexpected(IoError::custom(IoKind::kFileTooLarge,
                                           fmt::format("{} is larger than {} bytes", name, cap)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large();
  // The extra byte lets the end be seen without growing: a 100-byte file fills 100 of 101 bytes,
  // and the next read returns 0.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  while (true) {
    // The file grew since fstat. With a cap of 1000, a 601-byte buffer grows to 1001; filling that
    // proves the file is over the cap.
    if (used == out.size()) {
      if (out.size() > cap) return too_large();
      out.resize(std::min(out.size() * 2, cap + 1));
    }
    const ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > cap) return too_large();
  out.resize(used);
  return out;
}

std::expected<UniqueFd, IoError> create_new_file(int dir, std::string_view name_view) {
  if (!is_plain_name(name_view)) return os_error(EINVAL);
  const std::string name(name_view);
  FileOps& ops = file_ops();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A stale file (or a link) of that name goes first; O_EXCL then never follows a link.
    if (ops.unlink_at(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX, so both lead to
      // removing the tree.
      if (errno != EISDIR && errno != EPERM) return os_error(errno);
      if (auto removed = remove_tree(dir, name); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    UniqueFd fd(
        ops.open_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return fd;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// Returns the number of bytes copied up to the end of `source`. A failure can leave part of them
// in `out`.
std::expected<std::uint64_t, IoError> append_from(int out, int source) {
  FileOps& ops = file_ops();
  std::uint64_t total = 0;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = ops.copy_range(source, out, std::size_t{1} << 30);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // Not offered between these two files: copy through a buffer from where it stopped.
        kernel_copy = false;
        buf.resize(65536);
        continue;
      }
    } else {
      n = ::read(source, buf.data(), buf.size());
      if (n > 0) {
        if (auto w = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
            !w) {
          return std::unexpected(std::move(w.error()));
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return total;
    // Counted only once the bytes are written, and kept across the switch to the buffer, so the
    // total covers both ways of copying.
    total += static_cast<std::uint64_t>(n);
  }
}

std::expected<void, IoError> remove_tree(int dir, std::string_view name_view) {
  if (!is_plain_name(name_view)) return os_error(EINVAL);
  const std::string name(name_view);
  FileOps& ops = file_ops();
  // Unlinking comes first, so a link goes without its target being touched, and an entry already
  // gone counts as removed.
  if (ops.unlink_at(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return os_error(errno);
  UniqueFd inner(::openat(dir, name.c_str(), kFolderFlags));
  if (!inner) {
    if (errno == ENOENT) return {};
    return os_error(errno);
  }
  {
    // fdopendir takes over a descriptor of its own.
    const int listing_fd = ::dup(inner.get());
    if (listing_fd < 0) return os_error(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return os_error(errno);
    }
    // The names are collected before anything is deleted, since removing entries during a readdir
    // walk can make it skip some.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    ::closedir(listing);
    // The first failure stops here with the tree partly removed; calling again carries on with
    // what is left.
    for (const std::string& child : names) {
      if (auto removed = remove_tree(inner.get(), child); !removed) return removed;
    }
  }
  if (ops.unlink_at(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  return {};
}

std::expected<std::string, IoError> move_aside(int dir, std::string_view name) {
  // Kept within the 255-byte name limit, whatever the name's length.
  const std::string base = fmt::format("{}.kavro-moved-{}", name.substr(0, 200), utc_stamp());
  // The longest name is 200 + 13 + 16 + 4 = 233 bytes, the last part being "-999". The counter
  // also separates long names that share their first 200 bytes within one second.
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = n == 0 ? base : fmt::format("{}-{}", base, n);
    // A POSIX rename replaces an existing file without a word, so names already taken are passed
    // over first.
    if (entry_type(dir, aside) != 0) continue;
    if (file_ops().rename_at(dir, std::string(name).c_str(), dir, aside.c_str()) == 0) {
      return aside;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return os_error(errno);
  }
  return os_error(EEXIST);
}

}  // namespace kavro::install
