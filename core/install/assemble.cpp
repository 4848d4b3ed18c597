#include "core/install/detail/assemble.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/common/json_record.h"
#include "core/common/text.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/engine_file.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/staging.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

using session_format::BuildFile;
using session_format::BuildManifest;

// Threads that assemble changed files side by side: the flushes of several files overlap. They
// wait on the disk far more than they run, so there are more of them than cores: the disk
// takes more flushes at once than eight.
constexpr std::size_t kAssemblyThreads = 16;

// A file's bytes are handed to the disk in pieces of this size as they are written.
constexpr std::uint64_t kWritebackPiece = std::uint64_t{4} << 20;
// At most this many of a file's bytes are written and not yet on the disk.
constexpr std::uint64_t kUnwrittenPerFile = std::uint64_t{32} << 20;

// Same size and, position by position, chunks of the same hash; the indexes may differ. An old
// index out of range can only come from a damaged state file, so such a file is rebuilt.
bool same_content(const BuildFile& a, const BuildManifest& a_manifest, const BuildFile& b,
                  const BuildManifest& b_manifest) {
  if (a.size != b.size || a.chunks.size() != b.chunks.size()) return false;
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    if (a.chunks[i] >= a_manifest.chunks.size() || b.chunks[i] >= b_manifest.chunks.size()) {
      return false;
    }
    if (a_manifest.chunks[a.chunks[i]].hash != b_manifest.chunks[b.chunks[i]].hash) return false;
  }
  return true;
}

std::unexpected<InstallError> io_failure(IoError e) {
  return std::unexpected(InstallError::io_error(std::move(e)));
}

InstallError never_available(std::string_view hash) {
  return InstallError::manifest(
      fmt::format("chunk {} never became available (not staged, reused or fetched)", hash));
}

}  // namespace

struct Assembly::State {
  State(const BuildManifest* old_m, const BuildManifest& new_m, const CancelFlag& c, bool m,
        std::uint64_t r, std::uint64_t s)
      : old_manifest(old_m),
        manifest(new_m),
        cancel(c),
        missing_is_manifest(m),
        room(r),
        streamed_above(s),
        streamed_flush(std::min(kStreamedFlushBytes, r / 8)) {}

  const BuildManifest* old_manifest;
  const BuildManifest& manifest;
  const CancelFlag& cancel;
  const bool missing_is_manifest;
  const std::uint64_t room;
  const std::uint64_t streamed_above;
  const std::uint64_t streamed_flush;
  std::filesystem::path absolute_dir;
  UniqueFd root;
  UniqueFd pending;
  UniqueFd staging;

  // The files to write, by position k in manifest order; for each, how many of its distinct
  // chunks are not staged yet.
  std::vector<std::size_t> changed;
  std::vector<std::uint32_t> missing;
  // Files written as their chunks come: the chunk each waits for first, when in range.
  std::vector<bool> streamed;
  std::vector<std::optional<std::uint32_t>> first_needed;
  std::vector<bool> offered;  // put among the ready files once
  // The places of its chunks a pending file of this build holds already (keep_written), by
  // position; empty when the file is written afresh.
  std::vector<std::vector<bool>> held;
  bool is_held(std::size_t k, std::size_t position) const {
    return position < held[k].size() && held[k][position];
  }
  // Each file's distinct chunks in the order of their last place in it, and how many of those
  // the file has copied and flushed: a file written as its chunks come lets each go once past.
  std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>> by_last_use;
  std::vector<std::size_t> let_go;
  // The distinct chunks those files use, by id: the files that wait for each, whether it is
  // staged, and how many files still have to copy it.
  std::unordered_map<std::string_view, std::uint32_t> id_of;
  std::vector<std::string_view> hash_of;
  std::vector<std::vector<std::uint32_t>> users;
  std::vector<bool> is_staged;
  std::vector<std::uint32_t> uses;
  std::vector<std::uint32_t> size_of;
  // Where a chunk copied from the installed build (or from a pending file of this build)
  // stands; set before its files are ready.
  struct InstalledPlace {
    std::string path;  // the installed file's path, or the pending file's name
    std::uint64_t offset = 0;
    bool pending = false;
  };
  std::vector<std::optional<InstalledPlace>> installed_at;
  // A chunk used at one place only, in one file written in this run, is written there by
  // the download instead of being staged and copied: its file and its offset in it. None for a
  // chunk of several places.
  struct OnePlace {
    std::uint32_t k = UINT32_MAX;
    std::uint64_t offset = 0;
  };
  std::vector<OnePlace> one_place;
  std::vector<char> placed;  // written in place by the download; set once, before staged()
  // Pending files written afresh are created by whichever comes first, the download placing a
  // chunk or the worker taking the file; the other opens what it made.
  std::mutex files_mutex;
  std::vector<bool> created;

  // Shared with the workers, under the mutex.
  std::mutex mutex;
  // Workers wait for a file to take; the download waits for room. Each is woken only by what
  // can change its answer: every chunk staged waking every worker kept them off the disk.
  std::condition_variable file_ready;
  std::condition_variable room_changed;
  std::condition_variable release_due;
  // Workers writing a file as its chunks come wait for the next one here.
  std::condition_variable chunk_arrived;
  std::size_t waiting = 0;              // of the active workers, those waiting for a chunk
  std::size_t waiting_with_copies = 0;  // of those, the ones holding copies not yet flushed
  bool release_now = false;             // a streamed file's flushed chunks go without a batch
  // Files written as their chunks come, to be flushed up to a place on the releasing thread,
  // which then lets go of the chunks copied before it; the writer goes on meanwhile.
  struct Checkpoint {
    std::size_t file = 0;  // k
    UniqueFd fd;
    std::size_t position = 0;
    bool holds_staged = true;  // a chunk let go here leaves staging: flushed, not only written
  };
  // What a file written as its chunks come holds since its last checkpoint.
  struct SinceCheckpoint {
    std::uint64_t bytes = 0;    // of staged or placed chunks
    bool holds_staged = false;  // a chunk whose staged copy goes once the file lets go of it
  };
  std::deque<Checkpoint> checkpoints;
  // Files written whole and out on the disk, but not flushed: nothing staged leaves for them, so
  // their flushes wait for the end, where they go side by side.
  std::vector<std::size_t> unflushed_files;  // k
  // Files whose chunks are all staged, not yet taken: the largest first, as (size, position),
  // so that no worker is left alone with a large file at the end.
  std::set<std::pair<std::uint64_t, std::size_t>, std::greater<>> ready;
  std::size_t active = 0;     // files being assembled
  std::uint64_t backlog = 0;  // bytes of staged chunks some file still has to copy
  // Staged chunks that every file using them has copied and flushed, to be unlinked together
  // once the pending folder is flushed: one folder flush for many files instead of one each.
  // The last file whose chunks joined them answers for a failure to release them.
  std::vector<std::uint32_t> unused;
  std::uint64_t unused_bytes = 0;
  std::size_t unused_by = 0;
  // Chunks taken for unlinking and not gone yet: staging still holds them.
  std::uint64_t releasing_bytes = 0;
  bool closed = false;  // finish() was called: nothing more is staged
  std::atomic<bool> stopping = false;
  std::size_t first_failed = SIZE_MAX;
  std::atomic<bool> any_failed = false;
  std::vector<std::optional<InstallError>> failures;
  std::vector<bool> done;
  std::vector<std::jthread> workers;  // and the releaser
  std::size_t worker_count = 0;

  // Step by step, each named.
  [[nodiscard]] std::expected<void, InstallError> open_folders(
      const std::filesystem::path& install_dir);
  [[nodiscard]] std::expected<void, InstallError> record_pending_build(int engine);
  void map_chunks();
  void find_first_needed(std::size_t k);
  [[nodiscard]] std::expected<void, InstallError> start_workers();
  void make_ready(std::size_t k);
  void wake_all();
  void mark_staged(std::uint32_t id, std::optional<InstalledPlace> installed = std::nullopt);
  bool room_locked() const;
  bool within_room_locked() const;
  std::optional<std::size_t> take_ready();
  // The ready file a worker takes next: after a failure only files before it in manifest order.
  auto eligible_locked() const {
    return std::find_if(ready.begin(), ready.end(),
                        [&](const auto& file) { return file.second < first_failed; });
  }
  void work();
  bool release_due_locked() const {
    return !unused.empty() && (unused_bytes >= room / 8 || release_now);
  }
  void release_when_due();
  // Whether the file was written whole; false when a chunk it waited for never came.
  [[nodiscard]] std::expected<bool, InstallError> assemble_one(std::size_t k);
  [[nodiscard]] std::expected<UniqueFd, InstallError> open_pending_file(std::size_t k);
  [[nodiscard]] std::expected<UniqueFd, IoError> open_fresh(std::size_t k);
  [[nodiscard]] std::expected<bool, IoError> place(std::string_view hash, std::string_view bytes);
  enum class Awaited { kHere, kStopped, kNeverCame };
  [[nodiscard]] std::expected<Awaited, InstallError> await_chunk(std::size_t k, std::uint32_t id,
                                                                 int out, std::size_t position,
                                                                 SinceCheckpoint& unflushed);
  void hand_off_locked(std::size_t k, int out, std::size_t position, SinceCheckpoint& unflushed);
  [[nodiscard]] std::expected<void, IoError> pass_checkpoint(const Checkpoint& checkpoint);
  [[nodiscard]] std::expected<void, InstallError> flush_unflushed_files();
  void let_go_locked(std::size_t k, std::size_t position);
  void file_done(std::size_t k);
  // Chunks taken from `unused` for one release, and their bytes.
  struct Batch {
    std::vector<std::uint32_t> ids;
    std::uint64_t bytes = 0;
    std::size_t file = 0;
  };
  [[nodiscard]] Batch take_unused_locked();
  [[nodiscard]] std::expected<void, IoError> release(const Batch& batch);
  void record_failure(std::size_t k, InstallError error);
  void stop_workers();
  [[nodiscard]] std::expected<void, InstallError> check_complete() const;
  AssembledFiles journal_entries() const;
};

std::expected<void, InstallError> Assembly::State::open_folders(
    const std::filesystem::path& install_dir) {
  // The journal names pending files by absolute path, so a later replay finds them whatever
  // the working folder is then.
  std::error_code ec;
  absolute_dir = std::filesystem::absolute(install_dir, ec);
  if (ec) return io_failure(IoError::from_error_code(ec));
  auto opened_root = open_install_folder(install_dir, true);
  if (!opened_root) return io_failure(std::move(opened_root.error()));
  root = std::move(*opened_root);
  auto engine = open_engine_folder(root.get(), layout::kEngineDir, true);
  if (!engine) return io_failure(std::move(engine.error()));
  auto opened = open_engine_folder(engine->get(), layout::kPendingDir, true);
  if (!opened) return io_failure(std::move(opened.error()));
  pending = std::move(*opened);
  if (!changed.empty()) {
    if (auto recorded = record_pending_build(engine->get()); !recorded) return recorded;
  }
  // The download stages into this same folder. Without it a chunk cannot be opened, which
  // shows as that chunk's failure.
  if (!changed.empty()) {
    if (auto folder = open_engine_folder(root.get(), layout::kStagingDir, true)) {
      staging = std::move(*folder);
    }
  }
  return {};
}

// The pending files are named by their place in this build's file list, so a run that resumes
// for another release can tell what each holds only from the manifest they belong to, written
// (flushed) before the first of them. Pending files of another build go first: what they held
// that this build needs was staged again before the assembly opened.
std::expected<void, InstallError> Assembly::State::record_pending_build(int engine) {
  if (pending_files_are_for(pending.get(), manifest)) return {};
  const std::string text = json::to_compact(manifest);
  pending.reset();
  if (auto removed = remove_tree(engine, layout::kPendingDir); !removed) {
    return io_failure(std::move(removed.error()));
  }
  auto opened = open_engine_folder(engine, layout::kPendingDir, true);
  if (!opened) return io_failure(std::move(opened.error()));
  pending = std::move(*opened);
  if (auto written = replace_file(pending.get(), layout::kPendingManifest, "manifest", ".json.tmp",
                                  text, ReplaceOptions{});
      !written) {
    return io_failure(std::move(written.error()));
  }
  return {};
}

void Assembly::State::map_chunks() {
  missing.resize(changed.size());
  failures.resize(changed.size());
  done.resize(changed.size());
  streamed.resize(changed.size());
  first_needed.resize(changed.size());
  offered.resize(changed.size());
  held.resize(changed.size());
  by_last_use.resize(changed.size());
  let_go.resize(changed.size());
  created.resize(changed.size());
  for (std::size_t k = 0; k < changed.size(); ++k) {
    const BuildFile& file = manifest.files[changed[k]];
    streamed[k] = file.size > streamed_above;
    std::uint64_t offset = 0;
    for (const std::uint32_t index : file.chunks) {
      // An index out of range fails when the file is assembled.
      if (index >= manifest.chunks.size()) continue;
      const std::uint64_t at = offset;
      offset += manifest.chunks[index].size;
      const std::string_view hash = manifest.chunks[index].hash;
      const auto [it, fresh] = id_of.try_emplace(hash, static_cast<std::uint32_t>(hash_of.size()));
      if (fresh) {
        hash_of.push_back(hash);
        users.emplace_back();
        uses.push_back(0);
        size_of.push_back(manifest.chunks[index].size);
        one_place.push_back(OnePlace{static_cast<std::uint32_t>(k), at});
      } else {
        one_place[it->second] = OnePlace{};
      }
      const std::uint32_t id = it->second;
      if (!users[id].empty() && users[id].back() == k) continue;  // the file's own repeat
      users[id].push_back(static_cast<std::uint32_t>(k));
      ++uses[id];
      ++missing[k];
    }
    // Each distinct chunk at its last place in the file, in that order.
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t position = file.chunks.size(); position-- > 0;) {
      const std::uint32_t index = file.chunks[position];
      if (index >= manifest.chunks.size()) continue;
      const std::uint32_t id = id_of.at(manifest.chunks[index].hash);
      if (seen.insert(id).second) by_last_use[k].emplace_back(position, id);
    }
    std::reverse(by_last_use[k].begin(), by_last_use[k].end());
    find_first_needed(k);
    if (missing[k] == 0 || (streamed[k] && !first_needed[k])) make_ready(k);
  }
  is_staged.resize(hash_of.size());
  installed_at.resize(hash_of.size());
  placed.resize(hash_of.size());
}

// The chunk a file written as its chunks come waits for first: the one after those it keeps.
// None when that place is past its end, or names a chunk out of range (which fails the file).
void Assembly::State::find_first_needed(std::size_t k) {
  const BuildFile& file = manifest.files[changed[k]];
  first_needed[k].reset();
  std::size_t position = 0;
  while (position < file.chunks.size() && is_held(k, position)) ++position;
  if (position >= file.chunks.size()) return;
  const std::uint32_t index = file.chunks[position];
  if (index < manifest.chunks.size()) first_needed[k] = id_of.at(manifest.chunks[index].hash);
}

std::expected<void, InstallError> Assembly::State::start_workers() {
  const std::size_t count = std::min(kAssemblyThreads, changed.size());
  worker_count = count;
  try {
    for (std::size_t t = 0; t < count; ++t) workers.push_back(start_thread([this] { work(); }));
    if (count > 0) workers.push_back(start_thread([this] { release_when_due(); }));
  } catch (const std::system_error& e) {
    // The workers started stop before they take a file: nothing is written.
    stopping = true;
    stop_workers();
    return io_failure(IoError::from_error_code(e.code()));
  }
  return {};
}

void Assembly::State::make_ready(std::size_t k) {
  if (offered[k]) return;
  offered[k] = true;
  ready.emplace(manifest.files[changed[k]].size, k);
}

void Assembly::State::wake_all() {
  file_ready.notify_all();
  room_changed.notify_all();
  release_due.notify_all();
  chunk_arrived.notify_all();
}

// Staging a chunk only ever takes room, so only the workers may need waking. A chunk copied from
// the installed build takes none.
void Assembly::State::mark_staged(std::uint32_t id, std::optional<InstalledPlace> installed) {
  std::size_t made_ready = 0;
  bool streams_wait = false;
  {
    std::lock_guard lock(mutex);
    if (is_staged[id]) return;
    is_staged[id] = true;
    if (installed) {
      installed_at[id] = std::move(installed);
    } else {
      backlog += size_of[id];
    }
    for (const std::uint32_t k : users[id]) {
      --missing[k];
      if (offered[k]) continue;
      if (missing[k] == 0 || (streamed[k] && first_needed[k] == id)) {
        make_ready(k);
        ++made_ready;
      }
    }
    streams_wait = waiting > 0;
  }
  for (std::size_t i = 0; i < made_ready; ++i) file_ready.notify_one();
  if (streams_wait) chunk_arrived.notify_all();
}

// The next file to assemble, the largest ready one; none once there is nothing left to do.
// After a failure only files before it in manifest order are taken, so the answer is the
// earliest failure.
std::optional<std::size_t> Assembly::State::take_ready() {
  std::unique_lock lock(mutex);
  file_ready.wait(lock, [&] { return stopping || closed || eligible_locked() != ready.end(); });
  const auto next = eligible_locked();
  if (stopping || next == ready.end()) return std::nullopt;
  const std::size_t k = next->second;
  ready.erase(next);
  ++active;
  return k;
}

// Room while staging holds little (the backlog and the copied chunks not yet unlinked); up to
// twice that while some worker has no file to take, so that large files, staged whole before
// they are taken, do not leave the disk to one or two workers; and whenever no file can be
// assembled and no release is due or under way: then the files waiting need chunks still to
// come.
bool Assembly::State::room_locked() const {
  // Workers that wait for a chunk, holding no copies, do nothing until the download brings it.
  const bool none_working =
      active == waiting && waiting_with_copies == 0 && (ready.empty() || active == worker_count);
  const bool stalled =
      none_working && releasing_bytes == 0 && checkpoints.empty() && !release_due_locked();
  return within_room_locked() || stalled || first_failed != SIZE_MAX;
}

bool Assembly::State::within_room_locked() const {
  const std::uint64_t held = backlog + unused_bytes + releasing_bytes;
  const bool worker_free = ready.size() + active < worker_count;
  return held <= room || (worker_free && held <= 2 * room);
}

void Assembly::State::work() {
  while (const auto k = take_ready()) {
    // Out of memory on a worker is this file's failure, never the process's end.
    std::expected<bool, InstallError> assembled;
    try {
      assembled = assemble_one(*k);
    } catch (const std::bad_alloc&) {
      assembled = io_failure(IoError::custom(IoKind::kOutOfMemory, "out of memory"));
    }
    // A file left short, its chunk never come, is neither: finish() names the chunk.
    if (!assembled) {
      record_failure(*k, std::move(assembled.error()));
    } else if (*assembled) {
      file_done(*k);
    }
    {
      std::lock_guard lock(mutex);
      --active;
    }
    // A worker free again is room for the download, never a file for the others.
    room_changed.notify_all();
    release_due.notify_one();
  }
}

namespace {

// The file a worker copies chunks from, an installed one or a pending one, kept open while its
// chunks follow each other.
struct SourceFile {
  std::string path;
  bool pending = false;
  UniqueFd fd;
  std::string buffer;
};

constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Copies `size` bytes at `offset` of the installed file `path` (below `root`), or of the pending
// file named `path` (in `pending`), into `out`, a piece at a time, and checks them against
// `hash` as they go.
std::expected<std::uint64_t, InstallError> copy_checked(int root, int pending, int out,
                                                        const std::string& path, bool in_pending,
                                                        std::uint64_t offset, std::uint32_t size,
                                                        std::string_view hash, SourceFile& file) {
  const auto changed = [&] {
    return io_failure(IoError::custom(
        IoKind::kInvalidData, in_pending
                                  ? fmt::format("a file this install wrote changed: {}",
                                                text::debug_quote(".kavro-install/pending/" + path))
                                  : fmt::format("an installed file changed during the update: {}",
                                                text::debug_quote(path))));
  };
  if (file.path != path || file.pending != in_pending || !file.fd) {
    file.path = path;
    file.pending = in_pending;
    file.fd = UniqueFd();
    if (in_pending) {
      if (auto fd = open_regular(pending, path)) file.fd = std::move(*fd);
    } else if (auto parent = open_parent(root, path, false)) {
      if (auto fd = open_regular(parent->folder.get(), parent->name)) file.fd = std::move(*fd);
    }
  }
  if (!file.fd) return changed();
  file.buffer.resize(std::min<std::size_t>(size, kCopyPiece));
  Blake3Hex check;
  for (std::uint32_t done = 0; done < size;) {
    const std::size_t want = std::min<std::size_t>(size - done, file.buffer.size());
    const ssize_t n =
        ::pread(file.fd.get(), file.buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(IoError::from_errno(errno));
    if (n == 0) return changed();
    const std::string_view piece(file.buffer.data(), static_cast<std::size_t>(n));
    check.update(piece);
    if (auto written = write_all(out, piece); !written) {
      return io_failure(std::move(written.error()));
    }
    done += static_cast<std::uint32_t>(n);
  }
  if (check.finish() != hash) return changed();
  return size;
}

// Whether sync_file_range is not offered for this file: the flush then does all the waiting.
bool writeout_unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == ESPIPE || error == EOPNOTSUPP;
}

// Writes every byte of the file out to the disk and waits for it, without flushing the disk's
// own cache or the file's metadata: its pages are clean then, and a write that failed is
// reported here. False when that cannot be done here; the caller flushes instead.
std::expected<bool, IoError> write_out(int fd) {
  if (::sync_file_range(
          fd, 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0) {
    return true;
  }
  if (writeout_unsupported(errno)) return false;
  return std::unexpected(IoError::from_errno(errno));
}

// Flushes the file when a staged chunk goes once it is done (`holds_staged`), or where it cannot
// be written out alone; else only writes it out. True: written out and not flushed yet.
std::expected<bool, IoError> flush_or_write_out(int fd, bool holds_staged) {
  if (!holds_staged) {
    auto written = write_out(fd);
    if (!written || *written) return written;
  }
  if (auto flushed = flush(fd); !flushed) return std::unexpected(std::move(flushed.error()));
  return false;
}

// A file's bytes go to the disk as they are written, instead of all at its flush, in pieces as
// large as the disk takes in one request: a piece per chunk made requests of a chunk's size,
// which the disk wrote more slowly. What lies more than kUnwrittenPerFile behind the newest
// byte is waited for: when the disk falls behind, unwritten bytes do not pile up in memory until
// the kernel, past its limit, writes out staged chunks too, which are deleted soon after. One
// piece of room made a game of one large file a tenth slower.
class Writeback {
 public:
  Writeback(int fd, std::uint64_t from) : fd_(fd), handed_(from), written_(from) {}

  // The file holds `total` bytes now.
  [[nodiscard]] std::expected<void, IoError> wrote_up_to(std::uint64_t total) {
    if (total - handed_ < kWritebackPiece) return {};
    // A hint: a failure here is met again by the wait or the flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(total - handed_),
                            SYNC_FILE_RANGE_WRITE);
    handed_ = total;
    if (!waits_ || total - written_ <= kUnwrittenPerFile) return {};
    const std::uint64_t up_to = total - kUnwrittenPerFile;
    // A failed write is reported to one wait only, the flush included: here it is the file's.
    if (::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(up_to - written_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      if (!writeout_unsupported(errno)) return std::unexpected(IoError::from_errno(errno));
      waits_ = false;  // not offered here: the flush at the end waits for it all
    }
    written_ = up_to;
    return {};
  }

 private:
  int fd_;
  std::uint64_t handed_;   // bytes given to the disk
  std::uint64_t written_;  // of those, the ones waited for
  bool waits_ = true;
};

}  // namespace

// Writes pending/<index> whole, around the chunks already in it (placed by the download, or held
// from an earlier run), from staged chunks and the installed files, and flushes it: the journal
// that names it is written only once its bytes are on stable storage. A file written as its
// chunks come waits for each in turn, and is flushed on the way so that the room comes back.
std::expected<bool, InstallError> Assembly::State::assemble_one(std::size_t k) {
  const std::size_t file_index = changed[k];
  const BuildFile& file = manifest.files[file_index];
  std::uint64_t total = 0;
  auto out = open_pending_file(k);
  if (!out) return std::unexpected(std::move(out.error()));
  SourceFile source;
  SinceCheckpoint unflushed;
  // Whether the file holds a chunk whose staged copy goes once the file is done: it is then
  // flushed at once, else only written out and flushed with the others at the end.
  bool holds_staged = false;
  const auto hold_staged = [&] {
    unflushed.holds_staged = true;
    holds_staged = true;
  };
  Writeback writeback(out->get(), total);
  // A chunk already where it belongs: the file goes on past it.
  const auto skip = [&](std::uint32_t id) -> std::expected<void, InstallError> {
    total += size_of[id];
    if (::lseek(out->get(), static_cast<off_t>(total), SEEK_SET) < 0) {
      return io_failure(IoError::from_errno(errno));
    }
    return {};
  };
  // `bytes` of a chunk that counts against the room are in the file now, up to `total`: they go
  // to the disk, and a file written as its chunks come is flushed every so often so that the
  // room comes back.
  const auto count_in = [&](std::size_t position,
                            std::uint64_t bytes) -> std::expected<void, InstallError> {
    if (auto handed = writeback.wrote_up_to(total); !handed) {
      return io_failure(std::move(handed.error()));
    }
    unflushed.bytes += bytes;
    if (streamed[k] && unflushed.bytes >= streamed_flush) {
      {
        std::lock_guard lock(mutex);
        hand_off_locked(k, out->get(), position + 1, unflushed);
      }
      release_due.notify_one();
    }
    return {};
  };
  for (std::size_t position = 0; position < file.chunks.size(); ++position) {
    const std::uint32_t index = file.chunks[position];
    if (cancel.is_set() || stopping) return std::unexpected(InstallError::cancelled());
    if (index >= manifest.chunks.size()) {
      return std::unexpected(InstallError::manifest(
          fmt::format("file {}: chunk index out of range", text::debug_quote(file.path))));
    }
    const std::string& hash = manifest.chunks[index].hash;
    const std::uint32_t id = id_of.at(hash);
    if (is_held(k, position)) {  // an earlier run wrote it here
      if (!placed[id] && !installed_at[id]) hold_staged();
      if (auto skipped = skip(id); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    if (streamed[k]) {
      auto awaited = await_chunk(k, id, out->get(), position, unflushed);
      if (!awaited) return std::unexpected(std::move(awaited.error()));
      if (*awaited == Awaited::kStopped) return std::unexpected(InstallError::cancelled());
      if (*awaited == Awaited::kNeverCame) return false;
    }
    if (placed[id]) {  // the download wrote it here
      if (auto skipped = skip(id); !skipped) return std::unexpected(std::move(skipped.error()));
      if (auto counted = count_in(position, size_of[id]); !counted) {
        return std::unexpected(std::move(counted.error()));
      }
      continue;
    }
    if (const auto& at = installed_at[id]) {
      auto copied = copy_checked(root.get(), pending.get(), out->get(), at->path, at->pending,
                                 at->offset, manifest.chunks[index].size, hash, source);
      if (!copied) return std::unexpected(std::move(copied.error()));
      total += *copied;
      if (auto handed = writeback.wrote_up_to(total); !handed) {
        return io_failure(std::move(handed.error()));
      }
      continue;
    }
    // The staged bytes go straight from file to file; never through a link.
    auto chunk = open_regular(staging.get(), hash);
    if (!chunk) {
      if (missing_is_manifest && chunk.error().kind == IoKind::kNotFound) {
        return std::unexpected(never_available(hash));
      }
      return io_failure(std::move(chunk.error()));
    }
    auto appended = append_from(out->get(), chunk->get());
    if (!appended) return io_failure(std::move(appended.error()));
    total += *appended;
    hold_staged();
    if (auto counted = count_in(position, *appended); !counted) {
      return std::unexpected(std::move(counted.error()));
    }
  }
  if (total != file.size) {
    return std::unexpected(InstallError::manifest(
        fmt::format("file {} assembled to {} bytes, the manifest declares {}",
                    text::debug_quote(file.path), total, file.size)));
  }
  const auto deferred = flush_or_write_out(out->get(), holds_staged);
  if (!deferred) return io_failure(std::move(deferred.error()));
  // Its pages are clean now and not read again before the commit: leave the memory to the
  // download rather than have a large game push everything else out. A hint only.
  (void)::posix_fadvise(out->get(), 0, 0, POSIX_FADV_DONTNEED);
  if (auto closed = close_checked(*out); !closed) return io_failure(std::move(closed.error()));
  if (*deferred) {
    std::lock_guard lock(mutex);
    unflushed_files.push_back(k);
  }
  return true;
}

// The pending file, created afresh; or, when it holds chunks written by an earlier run, opened
// with whatever lies past the file's size cut.
std::expected<UniqueFd, InstallError> Assembly::State::open_pending_file(std::size_t k) {
  const BuildFile& file = manifest.files[changed[k]];
  if (!held[k].empty()) {
    auto opened = open_regular_for_writing(pending.get(), std::to_string(changed[k]));
    if (!opened) return io_failure(std::move(opened.error()));
    if (::ftruncate(opened->get(), static_cast<off_t>(file.size)) != 0) {
      return io_failure(IoError::from_errno(errno));
    }
    return std::move(*opened);
  }
  auto fresh = open_fresh(k);
  if (!fresh) return io_failure(std::move(fresh.error()));
  return std::move(*fresh);
}

std::expected<UniqueFd, IoError> Assembly::State::open_fresh(std::size_t k) {
  const std::string name = std::to_string(changed[k]);
  std::unique_lock lock(files_mutex);
  if (!created[k]) {
    auto fd = create_new_file(pending.get(), name);
    if (fd) created[k] = true;
    return fd;
  }
  lock.unlock();
  return open_regular_for_writing(pending.get(), name);
}

// Writes a downloaded chunk at its one place, in a file written in this run: the file's worker
// goes past it, and it never takes staging's room on the disk. Its bytes count against the room
// until the file is flushed up to them, as a staged chunk's do until it is copied and flushed,
// so the unwritten memory stays bounded the same way.
std::expected<bool, IoError> Assembly::State::place(std::string_view hash, std::string_view bytes) {
  OnePlace at;
  {
    std::lock_guard lock(mutex);
    const auto it = id_of.find(hash);
    if (it == id_of.end()) return false;
    const std::uint32_t id = it->second;
    at = one_place[id];
    if (at.k == UINT32_MAX || is_staged[id] || bytes.size() != size_of[id]) {
      return false;
    }
    placed[id] = 1;
  }
  auto fd = open_fresh(at.k);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto written = write_all_at(fd->get(), bytes, at.offset); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto closed = close_checked(*fd); !closed) return std::unexpected(std::move(closed.error()));
  return true;
}

// Waits until chunk `id`, at `position` of a file written as its chunks come, is staged or known
// elsewhere. While the download is short of room, what the file copied so far is flushed first,
// so that its chunks can leave staging instead of the download waiting for them.
std::expected<Assembly::State::Awaited, InstallError> Assembly::State::await_chunk(
    std::size_t k, std::uint32_t id, int out, std::size_t position, SinceCheckpoint& unflushed) {
  std::unique_lock lock(mutex);
  while (true) {
    if (is_staged[id]) return Awaited::kHere;
    if (stopping || cancel.is_set()) return Awaited::kStopped;
    if (closed) return Awaited::kNeverCame;
    if (unflushed.bytes > 0 && !within_room_locked()) {
      hand_off_locked(k, out, position, unflushed);
      release_due.notify_one();
      continue;
    }
    ++waiting;
    if (unflushed.bytes > 0) ++waiting_with_copies;
    // A worker that waits may be what leaves the download room.
    room_changed.notify_all();
    // The cancel flag is set without a word to anyone here: looked at every 50 ms.
    chunk_arrived.wait_for(lock, std::chrono::milliseconds(50));
    --waiting;
    if (unflushed.bytes > 0) --waiting_with_copies;
  }
}

// What a file written as its chunks come copied before `position` goes to the releasing thread
// to be flushed, or only written out when nothing of it came out of staging. A descriptor that
// cannot be had leaves it to the next checkpoint or the end.
void Assembly::State::hand_off_locked(std::size_t k, int out, std::size_t position,
                                      SinceCheckpoint& unflushed) {
  unflushed.bytes = 0;
  UniqueFd fd(::fcntl(out, F_DUPFD_CLOEXEC, 0));
  if (!fd) return;  // what it holds of staging is the next checkpoint's to flush
  checkpoints.push_back(Checkpoint{k, std::move(fd), position, unflushed.holds_staged});
  unflushed.holds_staged = false;
}

// Flushes the file of a checkpoint, or writes it out when no chunk let go there leaves
// staging, and lets go of the chunks it copied before it; they leave staging at the releasing
// thread's next turn.
std::expected<void, IoError> Assembly::State::pass_checkpoint(const Checkpoint& checkpoint) {
  if (auto settled = flush_or_write_out(checkpoint.fd.get(), checkpoint.holds_staged); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  // Pages on the disk are not read again before the commit. A hint only.
  (void)::posix_fadvise(checkpoint.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  std::lock_guard lock(mutex);
  let_go_locked(checkpoint.file, checkpoint.position);
  release_now = !unused.empty();
  return {};
}

// The file has copied and flushed its chunks before `position`: those whose last place in it
// lies there are no longer its to wait for, and a chunk no file still has to copy joins those
// that leave staging.
void Assembly::State::let_go_locked(std::size_t k, std::size_t position) {
  auto& order = by_last_use[k];
  for (; let_go[k] < order.size() && order[let_go[k]].first < position; ++let_go[k]) {
    const std::uint32_t id = order[let_go[k]].second;
    if (--uses[id] != 0 || installed_at[id]) continue;
    backlog -= size_of[id];
    if (placed[id]) continue;  // nothing staged to unlink
    unused.push_back(id);
    unused_bytes += size_of[id];
    unused_by = k;
  }
}

// A file flushed: the chunks no other file still has to copy are no longer waited for, and
// they leave staging in batches of an eighth of the room.
void Assembly::State::file_done(std::size_t k) {
  bool due = false;
  {
    std::lock_guard lock(mutex);
    done[k] = true;
    let_go_locked(k, SIZE_MAX);
    due = release_due_locked();
  }
  if (due) release_due.notify_one();
}

// Batches leave staging on a thread of their own: a worker that waited for the pending folder's
// flush and the unlinks would leave the disk with one flush fewer in flight.
void Assembly::State::release_when_due() {
  while (true) {
    Batch batch;
    std::optional<Checkpoint> checkpoint;
    {
      std::unique_lock lock(mutex);
      // Once the workers are done, what is left goes with staging, which the commit removes.
      const auto workers_done = [&] {
        return closed && active == 0 && eligible_locked() == ready.end();
      };
      release_due.wait(lock, [&] {
        return stopping || workers_done() || release_due_locked() || !checkpoints.empty();
      });
      if (stopping || workers_done()) return;
      if (!checkpoints.empty()) {
        checkpoint = std::move(checkpoints.front());
        checkpoints.pop_front();
      } else {
        batch = take_unused_locked();
      }
    }
    if (checkpoint) {
      if (auto passed = pass_checkpoint(*checkpoint); !passed) {
        record_failure(checkpoint->file, InstallError::io_error(std::move(passed.error())));
      }
      continue;
    }
    if (auto released = release(batch); !released) {
      record_failure(batch.file, InstallError::io_error(std::move(released.error())));
    }
  }
}

Assembly::State::Batch Assembly::State::take_unused_locked() {
  releasing_bytes += unused_bytes;
  release_now = false;
  return Batch{std::exchange(unused, {}), std::exchange(unused_bytes, 0), unused_by};
}

// Staged chunks go only once the names of the files that copied them are on stable storage
// (their bytes are already): the pending folder is flushed first. So their pages are dropped
// before they are ever written to the disk, and what a run staged is always either still
// staged or in a flushed pending file, where a resumed run finds it. The batch counts against
// the room until it is gone.
std::expected<void, IoError> Assembly::State::release(const Batch& batch) {
  auto flushed = flush(pending.get());
  if (flushed && staging) {
    for (const std::uint32_t id : batch.ids) {
      (void)file_ops().unlink_at(staging.get(), std::string(hash_of[id]).c_str(), 0);
    }
  }
  {
    std::lock_guard lock(mutex);
    releasing_bytes -= batch.bytes;
  }
  room_changed.notify_all();
  return flushed;
}

// The files written out but not flushed, flushed side by side, each opened again: a game of many
// thousand files would run out of descriptors kept open. The write-out reported any failed
// write already, so the flush has only the rest to do.
// A failure is its file's, and the answer that of the first in manifest order.
std::expected<void, InstallError> Assembly::State::flush_unflushed_files() {
  const std::vector<std::size_t> files = std::exchange(unflushed_files, {});
  std::vector<std::optional<IoError>> errors(files.size());
  run_striped(files.size(), kAssemblyThreads, [&](std::size_t i) {
    auto fd = open_regular(pending.get(), std::to_string(changed[files[i]]));
    if (!fd) {
      errors[i] = std::move(fd.error());
      return;
    }
    if (auto flushed = flush(fd->get()); !flushed) {
      errors[i] = std::move(flushed.error());
      return;
    }
    if (auto closed = close_checked(*fd); !closed) errors[i] = std::move(closed.error());
  });
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) record_failure(files[i], InstallError::io_error(std::move(*errors[i])));
  }
  if (first_failed < changed.size()) return std::unexpected(*failures[first_failed]);
  return {};
}

void Assembly::State::record_failure(std::size_t k, InstallError error) {
  {
    std::lock_guard lock(mutex);
    failures[k] = std::move(error);
    first_failed = std::min(first_failed, k);
    any_failed = true;
  }
  wake_all();
}

void Assembly::State::stop_workers() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  wake_all();
  workers.clear();
}

std::expected<void, InstallError> Assembly::State::check_complete() const {
  if (first_failed < changed.size()) return std::unexpected(*failures[first_failed]);
  // A file that never became ready waits for a chunk never staged: the first in manifest order.
  for (const auto& chunk : manifest.chunks) {
    const auto it = id_of.find(chunk.hash);
    if (it == id_of.end() || is_staged[it->second]) continue;
    for (const std::uint32_t k : users[it->second]) {
      if (!done[k]) return std::unexpected(never_available(chunk.hash));
    }
  }
  return {};
}

AssembledFiles Assembly::State::journal_entries() const {
  AssembledFiles result;
  for (const std::size_t i : changed) {
    result.entries.push_back({manifest.files[i].path, layout::pending_path(absolute_dir, i)});
    ++result.files_written;
  }
  if (old_manifest != nullptr) {
    std::unordered_set<std::string_view> new_paths;
    for (const BuildFile& f : manifest.files) new_paths.insert(f.path);
    for (const BuildFile& f : old_manifest->files) {
      if (new_paths.contains(f.path)) continue;
      result.entries.push_back({f.path, std::nullopt});
      ++result.files_removed;
    }
  }
  return result;
}

std::vector<std::size_t> files_to_write(const BuildManifest* old_manifest,
                                        const BuildManifest& new_manifest) {
  std::unordered_map<std::string_view, const BuildFile*> old_by_path;
  if (old_manifest != nullptr) {
    for (const BuildFile& f : old_manifest->files) old_by_path[f.path] = &f;  // last one wins
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < new_manifest.files.size(); ++i) {
    const BuildFile& file = new_manifest.files[i];
    if (const auto old = old_by_path.find(file.path);
        old != old_by_path.end() && same_content(*old->second, *old_manifest, file, new_manifest)) {
      continue;
    }
    changed.push_back(i);
  }
  return changed;
}

std::expected<std::unique_ptr<Assembly>, InstallError> Assembly::open(
    const std::filesystem::path& install_dir, const BuildManifest* old_manifest,
    const BuildManifest& new_manifest, const CancelFlag& cancel, bool missing_is_manifest,
    std::uint64_t room, std::uint64_t streamed_above) {
  auto state = std::make_unique<State>(old_manifest, new_manifest, cancel, missing_is_manifest,
                                       room, streamed_above);
  state->changed = files_to_write(old_manifest, new_manifest);
  if (auto opened = state->open_folders(install_dir); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  state->map_chunks();
  if (auto started = state->start_workers(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::unique_ptr<Assembly>(new Assembly(std::move(state)));
}

Assembly::Assembly(std::unique_ptr<State> state) : state_(std::move(state)) {}

Assembly::~Assembly() {
  state_->stopping = true;
  state_->stop_workers();
}

void Assembly::staged(std::string_view hash) {
  if (const auto it = state_->id_of.find(hash); it != state_->id_of.end()) {
    state_->mark_staged(it->second);
  }
}

void Assembly::from_installed(std::string_view hash, const std::string& path,
                              std::uint64_t offset) {
  if (const auto it = state_->id_of.find(hash); it != state_->id_of.end()) {
    state_->mark_staged(it->second, State::InstalledPlace{path, offset});
  }
}

void Assembly::from_pending(std::string_view hash, std::size_t file_index, std::uint64_t offset) {
  if (const auto it = state_->id_of.find(hash); it != state_->id_of.end()) {
    state_->mark_staged(it->second,
                        State::InstalledPlace{std::to_string(file_index), offset, true});
  }
}

void Assembly::keep_written(std::size_t file_index, std::vector<bool> chunks) {
  State& s = *state_;
  const auto it = std::lower_bound(s.changed.begin(), s.changed.end(), file_index);
  if (it == s.changed.end() || *it != file_index) return;
  const auto k = static_cast<std::size_t>(it - s.changed.begin());
  // Only chunks in range can have been written.
  const auto& positions = s.manifest.files[file_index].chunks;
  chunks.resize(positions.size());
  for (std::size_t position = 0; position < positions.size(); ++position) {
    if (positions[position] >= s.manifest.chunks.size()) chunks[position] = false;
  }
  if (std::find(chunks.begin(), chunks.end(), true) == chunks.end()) return;
  bool made_ready = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.offered[k]) return;  // taken already: too late to keep anything
    {
      std::lock_guard files(s.files_mutex);
      s.created[k] = true;  // placed chunks go into it as it stands
    }
    s.held[k] = std::move(chunks);
    s.find_first_needed(k);
    if (s.streamed[k] && !s.first_needed[k]) {
      s.make_ready(k);
      made_ready = true;
    }
  }
  if (made_ready) s.file_ready.notify_one();
}

AssembledFiles Assembly::planned() const {
  return state_->journal_entries();
}

std::expected<bool, IoError> Assembly::place(std::string_view hash, std::string_view bytes) {
  return state_->place(hash, bytes);
}

bool Assembly::failed() const {
  return state_->any_failed;
}

bool Assembly::has_room() const {
  std::lock_guard lock(state_->mutex);
  return state_->room_locked();
}

void Assembly::wait_for_room() {
  std::unique_lock lock(state_->mutex);
  state_->room_changed.wait(lock, [&] { return state_->room_locked() || state_->cancel.is_set(); });
}

std::expected<AssembledFiles, InstallError> Assembly::finish() {
  if (auto written = finish_writing(); !written) return std::unexpected(std::move(written.error()));
  return state_->journal_entries();
}

std::expected<void, InstallError> Assembly::finish_writing() {
  state_->stop_workers();
  if (auto complete = state_->check_complete(); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  if (auto flushed = state_->flush_unflushed_files(); !flushed) return flushed;
  // The pending files' names are on stable storage too before the journal names them. The last
  // chunks copied stay staged: the commit removes staging whole.
  if (auto flushed = flush(state_->pending.get()); !flushed) {
    return io_failure(std::move(flushed.error()));
  }
  return {};
}

namespace {
AssemblyLimits current_limits;
}  // namespace

AssemblyLimits assembly_limits() {
  return current_limits;
}

ScopedAssemblyLimits::ScopedAssemblyLimits(AssemblyLimits limits) : previous_(current_limits) {
  current_limits = limits;
}

ScopedAssemblyLimits::~ScopedAssemblyLimits() {
  current_limits = previous_;
}

bool pending_files_are_for(int pending, const BuildManifest& manifest) {
  auto held = read_regular(pending, layout::kPendingManifest, engine_file::kMaxEngineFile);
  return held && *held == json::to_compact(manifest);
}

std::expected<AssembledFiles, InstallError> assemble_files(const std::filesystem::path& install_dir,
                                                           const BuildManifest* old_manifest,
                                                           const BuildManifest& new_manifest,
                                                           const CancelFlag& cancel) {
  auto assembly = Assembly::open(install_dir, old_manifest, new_manifest, cancel, false);
  if (!assembly) return std::unexpected(std::move(assembly.error()));
  for (const auto& chunk : new_manifest.chunks) (*assembly)->staged(chunk.hash);
  return (*assembly)->finish();
}

}  // namespace kavro::install
