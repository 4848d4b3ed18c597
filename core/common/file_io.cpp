/*
 * Reads and writes files through descriptors held in UniqueFd, so an early return still closes
 * what was opened. Failures come back as an IoError, built from errno before a later call can
 * overwrite it. Bytes held in memory go out through write_all, which loops until none are left.
 * FileWriter keeps one descriptor across calls so that successive appends follow each other, and
 * answers EBADF once that descriptor is closed or moved away.
 */
#include "core/common/file_io.h"

#include "core/common/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavro {
std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  struct stat st {};
  // A folder opens read-only without error, so it is refused here, before its st_size could size
  // the buffer. If fstat fails, st stays zero and the 65536 start applies.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  // Read straight into the text, growing it only when the file was longer than it said.
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  // A 100-byte file gets 101 bytes of room: one read can fill 100, and the next, with a byte still
  // free, answers 0 and ends the loop without growing the buffer.
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  // Closed by hand because the destructor has no way to report a failed close.
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> create_folders(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // A signal can interrupt the wait, so EINTR waits again. The lock belongs to the open file, so
  // moving fd into the FileLock keeps it held.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FileLock(std::move(fd));
}

std::expected<FileWriter, IoError> FileWriter::create(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return FileWriter(std::move(fd));
}

std::expected<void, IoError> FileWriter::append(std::string_view bytes) {
  if (!fd_) return std::unexpected(IoError::from_errno(EBADF));
  return write_all(fd_.get(), bytes);
}

std::expected<std::uint64_t, IoError> FileWriter::append_file(const std::filesystem::path& source) {
  if (!fd_) return std::unexpected(IoError::from_errno(EBADF));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::uint64_t total = 0;
  bool kernel_copy = true;
  char buf[65536];
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      // Null offsets use and advance both descriptors' own positions, so the buffered fallback
      // resumes at the right byte and total still counts what was already copied.
      n = ::copy_file_range(in.get(), nullptr, fd_.get(), nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // Not offered between these two files: copy through a buffer from where it stopped.
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::read(in.get(), buf, sizeof buf);
      if (n > 0) {
        if (auto w = write_all(fd_.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) {
          return std::unexpected(std::move(w.error()));
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

std::expected<void, IoError> FileWriter::close() {
  if (!fd_) return std::unexpected(IoError::from_errno(EBADF));
  if (fd_.close() != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace kavro
