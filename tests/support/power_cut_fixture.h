// Tests only: a FileOps that simulates a power cut, as LevelDB's fault-injection environment
// does. It passes every call through while recording what a flush has not yet made durable;
// once the cut comes every later call fails with EIO (the machine is off), and power_cut() then
// drops what a real power cut may drop:
//
// - kFolders, the strict model: a file's bytes written since its last flush, and every creation,
//   rename and removal in a folder that was not flushed after it.
// - kMetadataCommitted, what ext4 with delayed allocation can do: every name change survives
//   (the kernel committed its journal), but file bytes never flushed are lost, except for a file
//   renamed over an existing one (the file system flushes those itself).
// - kSizeKeptZeros and kSizeKeptGarbage, what ext4 with data=writeback or XFS can do: every
//   name change survives and every file keeps its size, but the bytes written since its last
//   flush read back as zeros, or as garbage.
//
// Threads: any; calls are serialised.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/file_ops.h"
#include "core/common/unique_fd.h"

namespace kavro::test_support {

class PowerCutOps : public FileOps {
 public:
  enum class Model { kFolders, kMetadataCommitted, kSizeKeptZeros, kSizeKeptGarbage };
  enum class Kind { kCreate, kWrite, kSync, kRename, kUnlink, kMkdir };
  struct Op {
    Kind kind;
    std::string name;     // the entry's name; for a rename its old name
    std::string to;       // a rename's new name
    bool folder = false;  // a flush of a folder
  };

  // `backups` is a folder on the same file system, for the links that keep replaced files.
  PowerCutOps(Model model, const std::filesystem::path& backups) : model_(model) {
    std::filesystem::create_directories(backups);
    backups_ = UniqueFd(::open(backups.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The cut comes right after the first call for which this answers true, or right before it.
  std::function<bool(const Op&)> cut_after;
  std::function<bool(const Op&)> cut_before;
  // Flushes are answered but not done, as in a writer that never flushes.
  bool flushes_ignored = false;

  bool cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

  int open_at(int dir, const char* name, int flags, mode_t mode) override {
    std::lock_guard lock(mutex_);
    if (cut_ || before({Kind::kCreate, name, {}})) return off();
    const bool existed = exists(dir, name);
    const int fd = FileOps::open_at(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE) {
      // Unnamed: its bytes are kept as any file's, its name recorded when it is given one.
      files_[key(fd)] = File{UniqueFd(::dup(fd)), 0};
    } else if (fd >= 0 && (flags & O_CREAT) != 0 && !existed) {
      const auto inode = key(fd);
      files_[inode] = File{UniqueFd(::dup(fd)), 0};
      record({Kind::kCreate, name, {}}, Entry{Kind::kCreate, dir_of(dir), {}, name, {}, inode});
    }
    after({Kind::kCreate, name, {}});
    return fd;
  }

  int link_open(int fd, int dir, const char* name) override {
    std::lock_guard lock(mutex_);
    if (cut_ || before({Kind::kCreate, name, {}})) return off();
    const int rc = FileOps::link_open(fd, dir, name);
    if (rc == 0) {
      record({Kind::kCreate, name, {}}, Entry{Kind::kCreate, dir_of(dir), {}, name, {}, key(fd)});
    }
    after({Kind::kCreate, name, {}});
    return rc;
  }

  ssize_t write(int fd, const void* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    const ssize_t n = FileOps::write(fd, data, size);
    after({Kind::kWrite, {}, {}});
    return n;
  }

  ssize_t write_at(int fd, const void* data, std::size_t size, off_t offset) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    const ssize_t n = FileOps::write_at(fd, data, size, offset);
    after({Kind::kWrite, {}, {}});
    return n;
  }

  ssize_t copy_range(int in, int out, std::size_t size) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    const ssize_t n = FileOps::copy_range(in, out, size);
    after({Kind::kWrite, {}, {}});
    return n;
  }

  int sync(int fd) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    struct stat st {};
    ::fstat(fd, &st);
    const bool folder = S_ISDIR(st.st_mode);
    if (!flushes_ignored) {
      if (folder) {
        folder_flushed_[key(fd)] = ++clock_;
      } else if (auto it = files_.find(key(fd)); it != files_.end()) {
        it->second.durable_size = st.st_size;
      }
    }
    after({Kind::kSync, {}, {}, folder});
    return 0;
  }

  int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    struct stat target {};
    const bool replaces = ::fstatat(to_dir, to, &target, AT_SYMLINK_NOFOLLOW) == 0;
    std::optional<std::string> backup;
    if (replaces && !S_ISDIR(target.st_mode)) backup = keep(to_dir, to);
    const int rc = FileOps::rename_at(from_dir, from, to_dir, to);
    if (rc == 0) {
      struct stat moved {};
      ::fstatat(to_dir, to, &moved, AT_SYMLINK_NOFOLLOW);
      const Key inode{moved.st_dev, moved.st_ino};
      if (model_ == Model::kMetadataCommitted && replaces && S_ISREG(target.st_mode)) {
        if (auto it = files_.find(inode); it != files_.end())
          it->second.durable_size = moved.st_size;
      }
      Entry e{Kind::kRename, dir_of(from_dir), dir_of(to_dir), from, to, inode};
      e.backup = backup;
      record({Kind::kRename, from, to}, std::move(e));
    }
    after({Kind::kRename, from, to});
    return rc;
  }

  int unlink_at(int dir, const char* name, int flags) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    const bool folder = (flags & AT_REMOVEDIR) != 0;
    std::optional<std::string> backup;
    if (!folder && exists(dir, name)) backup = keep(dir, name);
    const int rc = FileOps::unlink_at(dir, name, flags);
    if (rc == 0) {
      Entry e{folder ? Kind::kMkdir : Kind::kUnlink, dir_of(dir), {}, name, {}, {}};
      e.removed_folder = folder;
      e.backup = backup;
      record({Kind::kUnlink, name, {}}, std::move(e));
    }
    after({Kind::kUnlink, name, {}});
    return rc;
  }

  int make_dir_at(int dir, const char* name, mode_t mode) override {
    std::lock_guard lock(mutex_);
    if (cut_) return off();
    const int rc = FileOps::make_dir_at(dir, name, mode);
    if (rc == 0)
      record({Kind::kMkdir, name, {}}, Entry{Kind::kMkdir, dir_of(dir), {}, name, {}, {}});
    after({Kind::kMkdir, name, {}});
    return rc;
  }

  // The power comes back: undo what was not durable. Real system calls only from here.
  void power_cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    if (model_ == Model::kFolders) {
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!durable(*it)) undo(*it);
      }
    }
    for (auto& [inode, file] : files_) {
      if (model_ == Model::kSizeKeptZeros || model_ == Model::kSizeKeptGarbage) {
        lose_bytes(file);
      } else if (::ftruncate(file.keep.get(), file.durable_size) != 0) {
        // A file opened read-only by now cannot be cut; files written through the seam never are.
      }
    }
  }

  static constexpr const char* model_name(Model model) {
    switch (model) {
      case Model::kFolders:
        return "folders";
      case Model::kMetadataCommitted:
        return "metadata committed";
      case Model::kSizeKeptZeros:
        return "size kept, zeros";
      case Model::kSizeKeptGarbage:
        return "size kept, garbage";
    }
    return "";
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct File {
    UniqueFd keep;
    off_t durable_size = 0;
  };
  struct Folder {
    Key key;
    std::shared_ptr<UniqueFd> fd;
  };
  struct Entry {
    Entry(Kind k, Folder d, Folder t, std::string n, std::string to_name, Key i)
        : kind(k),
          dir(std::move(d)),
          to_dir(std::move(t)),
          name(std::move(n)),
          to(std::move(to_name)),
          inode(i) {}
    Kind kind;
    Folder dir;
    Folder to_dir;
    std::string name;
    std::string to;
    Key inode;
    std::optional<std::string> backup;
    bool removed_folder = false;
    std::uint64_t at = 0;
  };

  static Key key(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return {st.st_dev, st.st_ino};
  }
  static bool exists(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  static int off() {
    errno = EIO;
    return -1;
  }
  Folder dir_of(int fd) { return Folder{key(fd), std::make_shared<UniqueFd>(::dup(fd))}; }

  // A hard link that keeps a file that is about to be replaced or removed.
  std::string keep(int dir, const char* name) {
    const std::string backup = std::to_string(next_backup_++);
    ::linkat(dir, name, backups_.get(), backup.c_str(), 0);
    return backup;
  }

  // The bytes past the durable size are overwritten in place; the size stays.
  void lose_bytes(const File& file) {
    struct stat st {};
    if (::fstat(file.keep.get(), &st) != 0) return;
    std::string junk(static_cast<std::size_t>(std::max<off_t>(st.st_size - file.durable_size, 0)),
                     '\0');
    if (model_ == Model::kSizeKeptGarbage) {
      std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(st.st_ino);
      for (char& c : junk) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
    }
    if (!junk.empty())
      (void)!::pwrite(file.keep.get(), junk.data(), junk.size(), file.durable_size);
  }

  void record(const Op&, Entry e) {
    e.at = ++clock_;
    entries_.push_back(std::move(e));
  }
  bool before(const Op& op) {
    if (cut_before && cut_before(op)) {
      cut_ = true;
    }
    return cut_;
  }
  void after(const Op& op) {
    if (cut_after && cut_after(op)) cut_ = true;
  }
  bool flushed_after(const Folder& f, std::uint64_t at) const {
    const auto it = folder_flushed_.find(f.key);
    return it != folder_flushed_.end() && it->second > at;
  }
  bool durable(const Entry& e) const {
    if (flushed_after(e.dir, e.at)) return true;
    return e.kind == Kind::kRename && flushed_after(e.to_dir, e.at);
  }

  static void remove_all(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
    UniqueFd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return;
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(inner.get()))) {
      while (const dirent* d = ::readdir(listing)) {
        const std::string child = d->d_name;
        if (child != "." && child != "..") names.push_back(child);
      }
      ::closedir(listing);
    }
    for (const auto& child : names) remove_all(inner.get(), child);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }

  void undo(const Entry& e) {
    const int dir = e.dir.fd->get();
    switch (e.kind) {
      case Kind::kCreate: {
        struct stat st {};
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            Key{st.st_dev, st.st_ino} == e.inode) {
          ::unlinkat(dir, e.name.c_str(), 0);
        }
        break;
      }
      case Kind::kMkdir:
        if (e.removed_folder) {
          ::mkdirat(dir, e.name.c_str(), 0777);
        } else {
          remove_all(dir, e.name);
        }
        break;
      case Kind::kRename:
        ::renameat(e.to_dir.fd->get(), e.to.c_str(), dir, e.name.c_str());
        if (e.backup)
          ::linkat(backups_.get(), e.backup->c_str(), e.to_dir.fd->get(), e.to.c_str(), 0);
        break;
      case Kind::kUnlink:
        if (e.backup) ::linkat(backups_.get(), e.backup->c_str(), dir, e.name.c_str(), 0);
        break;
      default:
        break;
    }
  }

  Model model_;
  UniqueFd backups_;
  mutable std::mutex mutex_;
  bool cut_ = false;
  std::uint64_t clock_ = 0;
  std::uint64_t next_backup_ = 0;
  std::vector<Entry> entries_;
  std::map<Key, std::uint64_t> folder_flushed_;
  std::map<Key, File> files_;
};

}  // namespace kavro::test_support
