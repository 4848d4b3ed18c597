// The file operations that change the disk, behind one seam, and the one durable way to replace
// a file.
//
// - Every call that changes the disk goes through FileOps: the real system calls by default, and
//   in tests a layer that can drop whatever was not yet flushed (a power cut).
// - replace_file is how every record and every engine file is written: a temporary file created
//   exclusively (never through a link), written, flushed, renamed over the target, and the folder
//   flushed, so that after a power cut the target is the old file or the new one, never a part of
//   either and never whatever a link there pointed at.
//
// Threads: any thread. The seam is swapped only by tests, while nothing else writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/io_error.h"
#include "core/common/unique_fd.h"

namespace kavro {

// The system calls that change a folder. Each answers what the call answers, with errno set on
// failure. A test derives from it and overrides what it watches.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open_at(int dir, const char* name, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  // pwrite: at `offset`, the file's own offset left as it is.
  virtual ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset);
  // copy_file_range from the current offsets of both files.
  virtual ssize_t copy_range(int in, int out, std::size_t size);
  virtual int sync(int fd);
  virtual int rename_at(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlink_at(int dir, const char* name, int flags);
  virtual int make_dir_at(int dir, const char* name, mode_t mode);
  // Gives a file opened unnamed (O_TMPFILE) the name `name` in `dir`: linkat through
  // /proc/self/fd, which needs no privilege.
  virtual int link_open(int fd, int dir, const char* name);
};

// The seam in use.
FileOps& file_ops();

// Tests only: puts `ops` in place for the scope's lifetime.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// A name that openat takes as one plain component of a folder.
bool is_plain_name(std::string_view name);

// Closes `fd` now, so that a failure of the close itself is seen.
[[nodiscard]] std::expected<void, IoError> close_checked(UniqueFd& fd);

// A name unique to this writer among all processes: "<pid>-<count>".
std::string unique_token();

// Writes all the bytes to `fd` through the seam.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// The same at `offset`, where other threads may write other parts of the file meanwhile.
[[nodiscard]] std::expected<void, IoError> write_all_at(int fd, std::string_view bytes,
                                                        std::uint64_t offset);

// Flushes a file's data, or a folder's entries, to stable storage.
[[nodiscard]] std::expected<void, IoError> flush(int fd);

// Which temporary files of writers that died replace_file removes before it writes.
enum class Leftovers {
  kKeep,
  // Only those of the same stem: the folder is shared with files that are not ours.
  kSameStem,
  // Those of any stem: the folder holds only files written this way.
  kAnyStem,
};

struct ReplaceOptions {
  // The data is flushed before the rename and the folder after it. Off only for files whose
  // content is checked again before use.
  bool flush = true;
  // Exact permissions of the new file; by default 0666 less the umask. A new file made with a
  // mode is created owner-only and widened only once it is complete.
  std::optional<mode_t> mode = std::nullopt;
  Leftovers leftovers = Leftovers::kKeep;
  // A folder of the writer's own inside the target's folder (made when missing, never through
  // a link) where the temporary file is written and then renamed across into place, so that
  // the target's folder, which others share (a game's files, a tester's), never holds a name
  // of ours but the target's. Leftovers are then looked for in that folder only, of any stem.
  std::string_view temp_folder = {};
  // Written into an unnamed file (O_TMPFILE), given its temporary name only once whole, where
  // the file system offers them: making such a file takes no lock on the folder, which many
  // writers filling one folder at once would otherwise wait for in turn. ext4 without a journal
  // passes over every inode freed in the last minute to find a free one, which after many
  // removals takes long.
  bool unnamed_while_written = false;
};

// Writes the bytes to "<stem>.<token><suffix>" in `dir`, a name unique to this writer created
// exclusively, and renames it onto `name`, which is replaced whatever it is (a link or a FIFO
// there is replaced, never followed or opened; a folder there fails). The temporary file is gone
// afterwards whatever happened.
[[nodiscard]] std::expected<void, IoError> replace_file(int dir, std::string_view name,
                                                        std::string_view stem,
                                                        std::string_view suffix,
                                                        std::string_view bytes,
                                                        const ReplaceOptions& options);
[[nodiscard]] std::expected<void, IoError> replace_file(int dir, std::string_view name,
                                                        std::string_view stem,
                                                        std::string_view suffix,
                                                        std::string_view bytes, bool flush);

// replace_file in its two steps, for a writer that flushes the folder once for several changes:
// the bytes written to the temporary file (and flushed, with options.flush), then the rename
// onto the name, which leaves the folder's flush to the caller. A temporary file that is never
// put in place is a live writer's leftover until this process ends: discard it.
struct WrittenReplacement {
  int dir = -1;
  std::string temp;
  std::string name;
  UniqueFd temp_dir;  // the folder that holds `temp`, when it is not `dir`
  int temp_at() const { return temp_dir ? temp_dir.get() : dir; }
};
[[nodiscard]] std::expected<WrittenReplacement, IoError> write_replacement(
    int dir, std::string_view name, std::string_view stem, std::string_view suffix,
    std::string_view bytes, const ReplaceOptions& options);
[[nodiscard]] std::expected<void, IoError> put_in_place(const WrittenReplacement& file);
void discard(const WrittenReplacement& file);

// As above for the file at `path`, in its folder (links in the folder's own path are followed;
// it is the caller's choice). The temporary file is the file's stem, the token, then its
// extension followed by `temp_suffix`: "games.4711-0.json.tmp" for games.json and ".tmp".
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& path,
                                                        std::string_view temp_suffix,
                                                        std::string_view bytes,
                                                        const ReplaceOptions& options = {});

// Removes the file at `path` (a link is removed as a link) and flushes its folder, so that the
// removal survives a power cut. A missing file is not an error.
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Removes from `dir` the temporary files named as replace_file names them ("<stem>.<pid>-<n>
// <suffix>", any stem when `stem` is empty) whose writer is gone: a process that no longer
// exists, and no lock held on the file. Anything else, of this process included, stays.
void remove_dead_temporaries(int dir, std::string_view stem, std::string_view suffix);

}  // namespace kavro
