#include "core/common/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace kavro {
namespace {

FileOps g_real_ops;
std::atomic<FileOps*> g_ops{&g_real_ops};

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id in a temporary file's name "<stem>.<pid>-<n><suffix>", or 0 when the
// name is not one replace_file makes for this stem (any stem when `stem` is empty) and suffix.
pid_t temporary_writer(std::string_view name, std::string_view stem, std::string_view suffix) {
  if (!name.ends_with(suffix)) return 0;
  name.remove_suffix(suffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  if (!stem.empty() && name.substr(0, dot) != stem) return 0;
  const std::string_view token = name.substr(dot + 1);
  const std::size_t dash = token.find('-');
  if (dash == std::string_view::npos || !is_digits(token.substr(0, dash)) ||
      !is_digits(token.substr(dash + 1))) {
    return 0;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + dash, pid);
  if (ec != std::errc() || end != token.data() + dash) return 0;
  return pid;
}

// Removes the temporary file `name` in `dir`, written by `pid`, when its writer died: its
// process is gone and nobody holds the lock a writer keeps on its file while it writes. The lock
// is held here until the name is gone.
void remove_if_dead(int dir, const std::string& name, pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return;
  if (::kill(pid, 0) == 0 || errno != ESRCH) return;
  // A writer in another process-id namespace is seen by its lock only.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Not flushed: a removal that a power cut undoes is made again by the next writer.
  file_ops().unlink_at(dir, name.c_str(), 0);
}

}  // namespace

int FileOps::open_at(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
ssize_t FileOps::copy_range(int in, int out, std::size_t size) {
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}
ssize_t FileOps::write_at(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
int FileOps::sync(int fd) {
  return ::fsync(fd);
}
int FileOps::rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int FileOps::unlink_at(int dir, const char* name, int flags) {
  return ::unlinkat(dir, name, flags);
}
int FileOps::link_open(int fd, int dir, const char* name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}
int FileOps::make_dir_at(int dir, const char* name, mode_t mode) {
  return ::mkdirat(dir, name, mode);
}

FileOps& file_ops() {
  return *g_ops.load(std::memory_order_relaxed);
}

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(g_ops.exchange(&ops)) {}
ScopedFileOps::~ScopedFileOps() {
  g_ops.store(previous_);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, IoError> close_checked(UniqueFd& fd) {
  if (!fd) return os_error(EBADF);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

std::string unique_token() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

namespace {

// Writes all the bytes through the seam, at the file's offset or at `at`, which moves along.
std::expected<void, IoError> write_whole(int fd, std::string_view bytes,
                                         std::optional<std::uint64_t> at) {
  FileOps& ops = file_ops();
  while (!bytes.empty()) {
    const ssize_t n = at ? ops.write_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(*at))
                         : ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::kWriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (at) *at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_whole(fd, bytes, std::nullopt);
}

std::expected<void, IoError> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return write_whole(fd, bytes, offset);
}

std::expected<void, IoError> flush(int fd) {
  if (file_ops().sync(fd) != 0) return os_error(errno);
  return {};
}

namespace {

// A temporary name unique to this writer, "<stem>.<token><suffix>"; a name left by an earlier
// process with the same id is met with EEXIST, and the next one taken.
std::string temporary_name(std::string_view stem, std::string_view suffix) {
  return fmt::format("{}.{}{}", stem, unique_token(), suffix);
}

// The new file's bytes written, its mode set and its data flushed, as the options say.
std::expected<void, IoError> fill(int fd, std::string_view bytes, const ReplaceOptions& options) {
  if (auto written = write_all(fd, bytes); !written) return written;
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return os_error(errno);
  if (options.flush) return flush(fd);
  return {};
}

// Written under a temporary name created exclusively: neither a file of another writer nor a
// link planted under that name is ever written through.
std::expected<std::string, IoError> write_named(int dir, std::string_view stem,
                                                std::string_view suffix, std::string_view bytes,
                                                const ReplaceOptions& options) {
  FileOps& ops = file_ops();
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = temporary_name(stem, suffix);
    if (!is_plain_name(temp)) return os_error(EINVAL);
    fd = UniqueFd(ops.open_at(dir, temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                              options.mode ? 0600 : 0666));
    if (!fd && errno != EEXIST) return os_error(errno);
  }
  if (!fd) return os_error(EEXIST);
  // Held while the file is written, so that no cleaner takes it for a dead writer's.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto done = fill(fd.get(), bytes, options);
  if (done) done = close_checked(fd);
  if (!done) {
    ops.unlink_at(dir, temp.c_str(), 0);
    return std::unexpected(std::move(done.error()));
  }
  return temp;
}

// Written into an unnamed file, then given a temporary name: linkat never follows a link at the
// name. None when the file system offers no unnamed files, or there is no /proc to name one
// through.
std::expected<std::optional<std::string>, IoError> write_unnamed(int dir, std::string_view stem,
                                                                 std::string_view suffix,
                                                                 std::string_view bytes,
                                                                 const ReplaceOptions& options) {
  FileOps& ops = file_ops();
  UniqueFd fd(ops.open_at(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode ? 0600 : 0666));
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return os_error(errno);
  }
  if (auto filled = fill(fd.get(), bytes, options); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporary_name(stem, suffix);
    if (!is_plain_name(temp)) return os_error(EINVAL);
    if (ops.link_open(fd.get(), dir, temp.c_str()) == 0) {
      if (auto closed = close_checked(fd); !closed) {
        ops.unlink_at(dir, temp.c_str(), 0);
        return std::unexpected(std::move(closed.error()));
      }
      return temp;
    }
    if (errno == ENOENT) return std::nullopt;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// The writer's own folder `name` inside `dir`, made when missing; a link or anything else
// standing there is refused, never followed.
std::expected<UniqueFd, IoError> open_temp_folder(int dir, std::string_view name) {
  if (!is_plain_name(name)) return os_error(EINVAL);
  const std::string folder(name);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir, folder.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    if (file_ops().make_dir_at(dir, folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return os_error(errno);
    }
    fd = UniqueFd(::openat(dir, folder.c_str(), kFlags));
  }
  if (!fd) return os_error(errno);
  return fd;
}

}  // namespace

std::expected<WrittenReplacement, IoError> write_replacement(int dir, std::string_view name_view,
                                                             std::string_view stem,
                                                             std::string_view suffix,
                                                             std::string_view bytes,
                                                             const ReplaceOptions& options) {
  if (!is_plain_name(name_view)) return os_error(EINVAL);
  WrittenReplacement file{dir, {}, std::string(name_view), {}};
  if (!options.temp_folder.empty()) {
    auto folder = open_temp_folder(dir, options.temp_folder);
    if (!folder) return std::unexpected(std::move(folder.error()));
    file.temp_dir = std::move(*folder);
    // Only temporary files are kept there.
    if (options.leftovers != Leftovers::kKeep) remove_dead_temporaries(file.temp_at(), "", suffix);
  } else if (options.leftovers != Leftovers::kKeep) {
    remove_dead_temporaries(dir, options.leftovers == Leftovers::kSameStem ? stem : "", suffix);
  }
  const int at = file.temp_at();
  std::optional<std::string> temp;
  if (options.unnamed_while_written) {
    auto unnamed = write_unnamed(at, stem, suffix, bytes, options);
    if (!unnamed) return std::unexpected(std::move(unnamed.error()));
    temp = std::move(*unnamed);
  }
  if (!temp) {
    auto named = write_named(at, stem, suffix, bytes, options);
    if (!named) return std::unexpected(std::move(named.error()));
    temp = std::move(*named);
  }
  file.temp = std::move(*temp);
  return file;
}

std::expected<void, IoError> put_in_place(const WrittenReplacement& file) {
  if (file_ops().rename_at(file.temp_at(), file.temp.c_str(), file.dir, file.name.c_str()) != 0) {
    const int e = errno;
    discard(file);
    return os_error(e);
  }
  return {};
}

void discard(const WrittenReplacement& file) {
  (void)file_ops().unlink_at(file.temp_at(), file.temp.c_str(), 0);
}

std::expected<void, IoError> replace_file(int dir, std::string_view name, std::string_view stem,
                                          std::string_view suffix, std::string_view bytes,
                                          const ReplaceOptions& options) {
  auto written = write_replacement(dir, name, stem, suffix, bytes, options);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto placed = put_in_place(*written); !placed) return placed;
  // The rename itself is an entry of the folder: without this a power cut can bring back the
  // old file after the new one was reported written.
  if (options.flush) return flush(dir);
  return {};
}

std::expected<void, IoError> replace_file(int dir, std::string_view name, std::string_view stem,
                                          std::string_view suffix, std::string_view bytes,
                                          bool flush_data) {
  return replace_file(dir, name, stem, suffix, bytes, ReplaceOptions{.flush = flush_data});
}

namespace {

std::expected<UniqueFd, IoError> open_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error(errno);
  return dir;
}

}  // namespace

std::expected<void, IoError> replace_file(const std::filesystem::path& path,
                                          std::string_view temp_suffix, std::string_view bytes,
                                          const ReplaceOptions& options) {
  auto dir = open_folder_of(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string suffix = path.extension().string() + std::string(temp_suffix);
  return replace_file(dir->get(), path.filename().string(), path.stem().string(), suffix, bytes,
                      options);
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  auto dir = open_folder_of(path);
  if (!dir) {
    if (dir.error().kind == IoKind::kNotFound) return {};
    return std::unexpected(std::move(dir.error()));
  }
  const std::string name = path.filename().string();
  if (!is_plain_name(name)) return os_error(EINVAL);
  if (file_ops().unlink_at(dir->get(), name.c_str(), 0) != 0) {
    if (errno != ENOENT) return os_error(errno);
    return {};
  }
  return flush(dir->get());
}

void remove_dead_temporaries(int dir, std::string_view stem, std::string_view suffix) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::pair<std::string, pid_t>> found;
  while (const dirent* entry = ::readdir(listing)) {
    if (const pid_t pid = temporary_writer(entry->d_name, stem, suffix); pid > 0) {
      found.emplace_back(entry->d_name, pid);
    }
  }
  ::closedir(listing);
  for (const auto& [name, pid] : found) remove_if_dead(dir, name, pid);
}

}  // namespace kavro
