// Whole-file reads and writes with the I/O error type.
//
// Threads: any; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "core/common/unique_fd.h"

namespace kavro {

[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes, in place and unflushed: for files that a
// test or a fixture plants. Records are written with replace_file (core/common/file_ops.h).
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Creates the folder with any missing parents; an existing folder is fine. An empty path names
// the current folder, which exists.
[[nodiscard]] std::expected<void, IoError> create_folders(const std::filesystem::path& path);

// An exclusive flock(2) on a lock file (created when missing, never through a link), held until
// the FileLock goes. It excludes other processes and every other FileLock on the same file in this
// process; acquire blocks until the lock is free.
class [[nodiscard]] FileLock {
 public:
  [[nodiscard]] static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A file written piece by piece, for output too large to hold whole: created or truncated when
// opened. close() reports a failure of the final close; a writer dropped unclosed just closes.
class FileWriter {
 public:
  [[nodiscard]] static std::expected<FileWriter, IoError> create(const std::filesystem::path& path);

  [[nodiscard]] std::expected<void, IoError> append(std::string_view bytes);
  // Appends the whole content of `source`, copied inside the kernel where it can be (no bytes
  // pass through this process); answers the number of bytes appended.
  [[nodiscard]] std::expected<std::uint64_t, IoError> append_file(
      const std::filesystem::path& source);
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  explicit FileWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kavro
