#include "core/install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/install/blake3_hex.h"
#include "core/install/detail/assemble.h"
#include "core/install/detail/chunk_download.h"
#include "core/install/detail/commit.h"
#include "core/install/detail/engine_file.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/install_state.h"
#include "core/install/detail/journal.h"
#include "core/install/detail/release_check.h"
#include "core/install/detail/staging.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using session_format::BuildManifest;

std::unexpected<InstallError> io_failure(IoError e) {
  return std::unexpected(InstallError::io_error(std::move(e)));
}

// Reads exactly `size` bytes at `offset`; a short file is a failure.
[[nodiscard]] std::expected<std::string, IoError> read_exact_at(int fd, std::uint64_t offset,
                                                                std::uint32_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(
          IoError::custom(IoKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Three lists of hashes, each in the new manifest's chunk order, no hash twice.
struct ChunkPlan {
  std::vector<std::string> to_download;  // neither staged nor in the installed files
  std::vector<std::string> staged;       // already staged
  std::vector<std::string> reusable;     // not staged, but in a file of the installed build
};

// Where the installed build holds a chunk: the first file and place that uses it.
struct ChunkLocation {
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

using ChunkLocations = std::unordered_map<std::string, ChunkLocation>;

ChunkLocations chunk_locations(const BuildManifest& manifest) {
  ChunkLocations map;
  for (const auto& file : manifest.files) {
    std::uint64_t offset = 0;
    for (std::uint32_t index : file.chunks) {
      if (index >= manifest.chunks.size()) continue;
      const auto& chunk = manifest.chunks[index];
      map.try_emplace(chunk.hash, ChunkLocation{file.path, offset, chunk.size});
      offset += chunk.size;
    }
  }
  return map;
}

// `needed` marks the entries of the chunk list to plan; the others are left out. A chunk found
// staged is checked here, before anything uses it.
ChunkPlan plan_against(const BuildManifest& new_manifest, const ChunkLocations& locations,
                       const fs::path& install_dir, const std::vector<bool>& needed) {
  ChunkPlan plan;
  std::unordered_set<std::string_view> seen;
  auto staging = open_staging(install_dir, false);
  // This run writes into staging next: what a writer that died left half-written goes first.
  if (staging) remove_dead_temporaries(staging->get(), "", layout::kPartSuffix);
  for (std::size_t i = 0; i < new_manifest.chunks.size(); ++i) {
    const auto& chunk = new_manifest.chunks[i];
    if (!needed[i]) continue;
    if (!seen.insert(chunk.hash).second) continue;
    if (staging && check_staged_in(staging->get(), chunk.hash, chunk.size)) {
      plan.staged.push_back(chunk.hash);
    } else if (locations.contains(chunk.hash)) {
      plan.reusable.push_back(chunk.hash);
    } else {
      plan.to_download.push_back(chunk.hash);
    }
  }
  return plan;
}

// The chunk's bytes out of an installed file, checked against its BLAKE3 hash.
[[nodiscard]] std::expected<std::string, IoError> read_local_chunk(const fs::path& install_dir,
                                                                   const ChunkLocation& location,
                                                                   std::string_view expected_hash) {
  auto path = join_install_path(install_dir, location.path);
  if (!path) return std::unexpected(std::move(path.error()));
  // No chunk is larger than the download's cap, whatever an old state file declares.
  if (location.size > kMaxChunkSize) {
    return std::unexpected(IoError::custom(
        IoKind::kInvalidData, fmt::format("a local chunk of {} bytes is over the {}-byte cap",
                                          location.size, kMaxChunkSize)));
  }
  auto root = open_install_folder(install_dir, false);
  if (!root) return std::unexpected(std::move(root.error()));
  auto parent = open_parent(root->get(), location.path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Only a regular file is read: a FIFO or a device would block or never end.
  auto file = open_regular(parent->folder.get(), parent->name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_exact_at(file->get(), location.offset, location.size);
  if (!bytes) return bytes;
  if (blake3_hex(*bytes) != expected_hash) {
    return std::unexpected(
        IoError::custom(IoKind::kInvalidData, "local bytes don't match the chunk's hash"));
  }
  return bytes;
}

}  // namespace

namespace {

// Where a chunk first stands in the new build's files.
struct Place {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

// The first place of each of `hashes` in the manifest's files; a hash no file uses is left out.
std::unordered_map<std::string_view, Place> first_places(const BuildManifest& manifest,
                                                         const std::vector<std::string>& hashes) {
  std::unordered_map<std::string_view, std::optional<Place>> wanted;
  for (const std::string& hash : hashes) wanted.try_emplace(hash);
  std::unordered_map<std::string_view, Place> places;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    std::uint64_t offset = 0;
    for (const std::uint32_t index : manifest.files[i].chunks) {
      if (index >= manifest.chunks.size()) continue;
      const auto& chunk = manifest.chunks[index];
      if (wanted.contains(chunk.hash)) places.try_emplace(chunk.hash, Place{i, offset, chunk.size});
      offset += chunk.size;
    }
  }
  return places;
}

// The pending folder below the open install folder `root`; none when it is not there.
UniqueFd open_pending_folder(int root) {
  auto engine = open_engine_folder(root, layout::kEngineDir, false);
  if (!engine) return UniqueFd();
  auto pending = open_engine_folder(engine->get(), layout::kPendingDir, false);
  return pending ? std::move(*pending) : UniqueFd();
}

// The chunk's bytes when `fd` holds them at `place`, BLAKE3 checked.
std::optional<std::string> read_checked_at(int fd, const Place& place, std::string_view hash) {
  if (fd < 0 || place.size > kMaxChunkSize) return std::nullopt;
  auto bytes = read_exact_at(fd, place.offset, place.size);
  if (!bytes || blake3_hex(*bytes) != hash) return std::nullopt;
  return std::move(*bytes);
}

// Reads chunks out of the pending files, at their places in the build those belong to (this
// one, or the one an interrupted run assembled for another release), and out of this build's
// files in place, keeping the last file opened of each kind: a file's chunks come one after
// another.
class BuildFileReader {
 public:
  BuildFileReader(const fs::path& dir, const BuildManifest& manifest) : manifest_(manifest) {
    if (auto opened = open_install_folder(dir, false)) root_ = std::move(*opened);
    if (!root_) return;
    pending_ = open_pending_folder(root_.get());
    if (!pending_) return;
    // Without a record of theirs (an earlier version's), they are taken for this build's.
    if (auto text =
            read_regular(pending_.get(), layout::kPendingManifest, engine_file::kMaxEngineFile)) {
      if (auto recorded = json::read_text<BuildManifest>(*text)) {
        pending_manifest_ = std::move(*recorded);
      }
    }
  }

  // The manifest whose file places the pending files follow.
  const BuildManifest& pending_manifest() const {
    return pending_manifest_ ? *pending_manifest_ : manifest_;
  }

  // The chunk's bytes when a pending file or the file in place holds them at its place,
  // BLAKE3 checked.
  std::optional<std::string> read(const Place* pending, const Place* in_place,
                                  std::string_view hash) {
    if (!root_) return std::nullopt;
    if (pending != nullptr) {
      if (auto bytes = read_checked_at(pending_file(pending->file), *pending, hash)) return bytes;
    }
    if (in_place == nullptr) return std::nullopt;
    return read_checked_at(file_in_place(in_place->file), *in_place, hash);
  }

 private:
  struct Open {
    std::size_t file = SIZE_MAX;
    UniqueFd fd;
  };

  int pending_file(std::size_t file) {
    if (last_pending_.file != file) {
      last_pending_ = Open{file, UniqueFd()};
      if (pending_) {
        if (auto fd = open_regular(pending_.get(), std::to_string(file))) {
          last_pending_.fd = std::move(*fd);
        }
      }
    }
    return last_pending_.fd.get();
  }

  // A folder found missing once is not looked for again: in a fresh folder none is there.
  int file_in_place(std::size_t file) {
    if (last_in_place_.file != file) {
      last_in_place_ = Open{file, UniqueFd()};
      const std::string& path = manifest_.files[file].path;
      const std::string_view folder = std::string_view(path).substr(0, path.rfind('/') + 1);
      if (missing_folders_.contains(folder)) return -1;
      if (auto parent = open_parent(root_.get(), path, false)) {
        if (auto fd = open_regular(parent->folder.get(), parent->name)) {
          last_in_place_.fd = std::move(*fd);
        }
      } else if (parent.error().kind == IoKind::kNotFound) {
        missing_folders_.emplace(folder);
      }
    }
    return last_in_place_.fd.get();
  }

  const BuildManifest& manifest_;
  std::optional<BuildManifest> pending_manifest_;
  UniqueFd root_;
  UniqueFd pending_;
  Open last_pending_;
  Open last_in_place_;
  std::unordered_set<std::string_view> missing_folders_;  // views into the manifest's paths
};

}  // namespace

std::expected<RestagedChunks, InstallError> restage_from_build(const fs::path& dir,
                                                               const BuildManifest& manifest,
                                                               std::vector<std::string> hashes,
                                                               const CancelFlag& cancel) {
  BuildFileReader reader(dir, manifest);
  const auto places = first_places(manifest, hashes);
  const auto pending_places = first_places(reader.pending_manifest(), hashes);
  const auto at = [](const auto& map, const std::string& hash) {
    const auto it = map.find(hash);
    return it == map.end() ? nullptr : &it->second;
  };
  UniqueFd staging;
  RestagedChunks out;
  for (std::string& hash : hashes) {
    if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
    auto bytes = reader.read(at(pending_places, hash), at(places, hash), hash);
    if (!bytes) {
      out.missing.push_back(std::move(hash));
      continue;
    }
    if (!staging) {
      auto opened = open_staging(dir, true);
      if (!opened) return io_failure(std::move(opened.error()));
      staging = std::move(*opened);
    }
    if (auto staged = write_staged_in(staging.get(), hash, *bytes); !staged) {
      return io_failure(std::move(staged.error()));
    }
    out.restaged.push_back(std::move(hash));
  }
  return out;
}

namespace {

// The newest release of the branch, once its signature and sequence number check out.
[[nodiscard]] std::expected<BuildRelease, InstallError> latest_verified_release(
    const InstallRequest& request, BuildSource& source,
    const std::optional<InstallState>& installed) {
  auto release = source.latest_release(request.project_id, request.branch);
  if (!release) return std::unexpected(InstallError::source(release.error()));
  if (auto ok = verify_release(*release, request.trusted_keys, request.project_id, request.branch,
                               installed ? std::optional(installed->seq) : std::nullopt);
      !ok) {
    return std::unexpected(InstallError::release(ok.error()));
  }
  return std::move(*release);
}

InstallReport up_to_date_report(const BuildRelease& release) {
  InstallReport report;
  report.build_id = release.build_id;
  report.seq = release.seq;
  report.up_to_date = true;
  return report;
}

// The manifest the release names, fetched and checked; its compressed body is freed on return.
[[nodiscard]] std::expected<BuildManifest, InstallError> fetch_checked_manifest(
    const InstallRequest& request, BuildSource& source, const BuildRelease& release,
    const CancelFlag& cancel, const Sleeper& sleeper) {
  auto body = fetch_manifest(request, source, release.manifest_hash, cancel, sleeper);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_manifest(*body, release, cancel);
}

// Only the files the commit writes need their chunks staged: a file that stays as it is is
// neither read nor staged, so an update costs time and space in proportion to its change.
std::vector<bool> chunks_needed(const BuildManifest& manifest,
                                const std::vector<std::size_t>& to_write) {
  std::vector<bool> needed(manifest.chunks.size(), false);
  for (const std::size_t i : to_write) {
    for (const std::uint32_t chunk : manifest.files[i].chunks) needed[chunk] = true;
  }
  return needed;
}

// Reusable chunks are read side by side: the installed files' pages were dropped once they were
// flushed, so each read waits for the disk, which serves several at once.
constexpr std::size_t kLocalReadThreads = 8;

// What pending files of this same build an interrupted run left: each chunk that checks out at
// its place stays there and the file is completed around it, so a resumed run neither fetches
// nor stages it again; wherever else the build needs it, it is copied from there. The download
// writes chunks in place in any order, so every place is looked at.
struct KeptPending {
  std::vector<std::pair<std::size_t, std::vector<bool>>> files;  // file index, places kept
  std::unordered_map<std::string, Place> chunks;                 // the first place of each
};

[[nodiscard]] std::expected<KeptPending, InstallError> kept_pending_files(
    const fs::path& dir, const BuildManifest& manifest, const std::vector<std::size_t>& to_write,
    const CancelFlag& cancel) {
  KeptPending kept;
  auto root = open_install_folder(dir, false);
  if (!root) return kept;
  const UniqueFd pending = open_pending_folder(root->get());
  if (!pending || !pending_files_are_for(pending.get(), manifest)) return kept;
  // Each file's checked chunks: hash and place, and the places kept.
  std::vector<std::vector<std::pair<std::string_view, Place>>> found(to_write.size());
  std::vector<std::vector<bool>> places(to_write.size());
  run_striped(to_write.size(), kLocalReadThreads, [&](std::size_t n) {
    const std::size_t i = to_write[n];
    auto fd = open_regular(pending.get(), std::to_string(i));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return;
    const auto& positions = manifest.files[i].chunks;
    places[n].resize(positions.size());
    std::uint64_t offset = 0;
    for (std::size_t position = 0; position < positions.size(); ++position) {
      const std::uint32_t index = positions[position];
      if (cancel.is_set() || index >= manifest.chunks.size()) return;
      const auto& chunk = manifest.chunks[index];
      const Place place{i, offset, chunk.size};
      offset += chunk.size;
      // Nothing was written past the end.
      if (place.offset + chunk.size > static_cast<std::uint64_t>(st.st_size)) continue;
      if (!read_checked_at(fd->get(), place, chunk.hash)) continue;
      found[n].emplace_back(chunk.hash, place);
      places[n][position] = true;
    }
  });
  if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
  for (std::size_t n = 0; n < to_write.size(); ++n) {
    if (found[n].empty()) continue;
    kept.files.emplace_back(to_write[n], std::move(places[n]));
    for (const auto& [hash, place] : found[n]) kept.chunks.try_emplace(std::string(hash), place);
  }
  return kept;
}

// What the run finds on disk before it downloads: the reusable chunks of the installed files,
// then what an interrupted run wrote into the new build's files.
struct LocalChunks {
  std::vector<std::string> reused;     // checked in the installed files, copied from there
  KeptPending kept;                    // in pending files of this build, kept where they are
  std::vector<std::string> in_kept;    // of the others, those found there
  std::vector<std::string> restaged;   // found in the new build's own files, staged again
  std::vector<std::string> downloads;  // left to download
};

// The largest files' chunks come first. Each file is assembled as soon as its chunks are in,
// so a large one is written while the download goes on, and once the last chunk is in only
// small files are left to write: in manifest order a large file coming last was written alone.
// Files of one size go in the order the assembly takes them, the last in the manifest first.
void largest_files_first(std::vector<std::string>& downloads, const BuildManifest& manifest,
                         const std::vector<std::size_t>& to_write) {
  std::vector<std::size_t> by_size(to_write);
  std::sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    const auto& fa = manifest.files[a];
    const auto& fb = manifest.files[b];
    return fa.size != fb.size ? fa.size > fb.size : a > b;
  });
  std::unordered_map<std::string_view, std::size_t> rank;
  for (const std::size_t i : by_size) {
    for (const std::uint32_t index : manifest.files[i].chunks) {
      if (index < manifest.chunks.size())
        rank.try_emplace(manifest.chunks[index].hash, rank.size());
    }
  }
  const auto rank_of = [&](const std::string& hash) {
    const auto it = rank.find(hash);
    return it == rank.end() ? SIZE_MAX : it->second;
  };
  std::stable_sort(
      downloads.begin(), downloads.end(),
      [&](const std::string& a, const std::string& b) { return rank_of(a) < rank_of(b); });
}

// The reusable chunks are checked where they stand and not staged: the assembly copies them
// from there, so an update's disk holds no second copy of what it keeps.
[[nodiscard]] std::expected<LocalChunks, InstallError> find_local_chunks(
    const fs::path& dir, const BuildManifest& manifest, const std::vector<std::size_t>& to_write,
    const ChunkPlan& plan, const ChunkLocations& locations, const CancelFlag& cancel) {
  std::vector<char> found_locally(plan.reusable.size(), 0);
  run_striped(plan.reusable.size(), kLocalReadThreads, [&](std::size_t i) {
    if (cancel.is_set()) return;
    const std::string& hash = plan.reusable[i];
    if (read_local_chunk(dir, locations.at(hash), hash)) found_locally[i] = 1;
  });
  if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
  LocalChunks local;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < plan.reusable.size(); ++i) {
    if (found_locally[i]) local.reused.push_back(plan.reusable[i]);
  }
  auto kept = kept_pending_files(dir, manifest, to_write, cancel);
  if (!kept) return std::unexpected(std::move(kept.error()));
  local.kept = std::move(*kept);
  const auto sort_missing = [&](const std::string& hash) {
    (local.kept.chunks.contains(hash) ? local.in_kept : missing).push_back(hash);
  };
  for (const std::string& hash : plan.to_download) sort_missing(hash);
  for (std::size_t i = 0; i < plan.reusable.size(); ++i) {
    if (!found_locally[i]) sort_missing(plan.reusable[i]);
  }
  auto found = restage_from_build(dir, manifest, std::move(missing), cancel);
  if (!found) return std::unexpected(std::move(found.error()));
  local.restaged = std::move(found->restaged);
  local.downloads = std::move(found->missing);
  largest_files_first(local.downloads, manifest, to_write);
  return local;
}

// The download's totals: chunks an earlier run left (staged, or in its pending files) count as
// done, reused ones not at all.
void count_totals(Progress& record, const ChunkPlan& plan, const LocalChunks& local,
                  const ChunkLocations& locations, const ChunkIndex& index) {
  for (const auto* kept : {&plan.staged, &local.restaged, &local.in_kept}) {
    for (const std::string& hash : *kept) {
      if (locations.contains(hash)) continue;
      ++record.chunks_done;
      record.bytes_done += index.at(hash).size;
    }
  }
  record.chunks_total = record.chunks_done + local.downloads.size();
  record.bytes_total = record.bytes_done;
  for (const std::string& hash : local.downloads) record.bytes_total += index.at(hash).size;
}

// Tells the assembly where every needed chunk stands before the download starts: in the
// installed files, or staged.
void tell_staged(Assembly& assembly, const BuildManifest& manifest, const std::vector<bool>& needed,
                 const LocalChunks& local, const ChunkLocations& locations) {
  for (const auto& [file, chunks] : local.kept.files) assembly.keep_written(file, chunks);
  for (const std::string& hash : local.in_kept) {
    const Place& at = local.kept.chunks.at(hash);
    assembly.from_pending(hash, at.file, at.offset);
  }
  for (const std::string& hash : local.reused) {
    const ChunkLocation& at = locations.at(hash);
    assembly.from_installed(hash, at.path, at.offset);
  }
  const std::unordered_set<std::string_view> coming(local.downloads.begin(), local.downloads.end());
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (needed[i] && !coming.contains(manifest.chunks[i].hash)) {
      assembly.staged(manifest.chunks[i].hash);
    }
  }
}

// The journal and the state that name the release's build.
CommitRecords commit_records(const InstallRequest& request, const BuildRelease& release,
                             const BuildManifest& manifest, std::vector<JournalEntry> entries) {
  InstallState state;
  state.schema = std::string(layout::kStateSchema);
  state.project_id = request.project_id;
  state.branch = request.branch;
  state.seq = release.seq;
  state.manifest = manifest;
  return prepare_commit(std::move(entries), state);
}

InstallReport installed_report(const BuildRelease& release, const BuildManifest& manifest,
                               const ChunkPlan& plan, const LocalChunks& local,
                               const DownloadTotals& fetched, const AssembledFiles& assembled) {
  InstallReport report;
  report.build_id = release.build_id;
  report.seq = release.seq;
  report.chunks_total = manifest.chunks.size();
  report.chunks_fetched = fetched.chunks_fetched;
  report.bytes_fetched = fetched.bytes_fetched;
  report.chunks_reused = plan.reusable.size();
  report.chunks_staged = plan.staged.size() + local.restaged.size() + local.in_kept.size();
  report.files_written = assembled.files_written;
  report.files_removed = assembled.files_removed;
  return report;
}

struct Applied {
  DownloadTotals fetched;
  AssembledFiles assembled;  // its counts; its entries are the records'
  CommitRecords records;
};

// The download with the assembly beside it: each file is assembled as soon as its chunks are all
// staged, so the disk writes while the download goes on. While the workers write the last
// files, the commit's records are made ready.
[[nodiscard]] std::expected<Applied, InstallError> download_and_assemble(
    const DownloadContext& context, const BuildRelease& release, const BuildManifest* installed,
    const BuildManifest& manifest, const std::vector<bool>& needed, const LocalChunks& local,
    const ChunkLocations& locations) {
  const InstallRequest& request = context.request;
  const AssemblyLimits limits = assembly_limits();
  auto assembly = Assembly::open(request.install_dir, installed, manifest, context.cancel, true,
                                 limits.room, limits.streamed_above);
  if (!assembly) return std::unexpected(std::move(assembly.error()));
  tell_staged(**assembly, manifest, needed, local, locations);
  DownloadContext feeding = context;
  feeding.on_staged = [&](std::string_view hash) { (*assembly)->staged(hash); };
  feeding.halted = [&] { return (*assembly)->failed(); };
  feeding.has_room = [&] { return (*assembly)->has_room(); };
  feeding.wait_for_room = [&] { (*assembly)->wait_for_room(); };
  feeding.place = [&](std::string_view hash, std::string_view bytes) {
    return (*assembly)->place(hash, bytes);
  };
  auto fetched = download_chunks(feeding, local.downloads);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (context.cancel.is_set()) return std::unexpected(InstallError::cancelled());
  if (!(*assembly)->failed()) {
    context.record.phase = Phase::kApplying;
    context.progress(context.record);
  }
  AssembledFiles assembled = (*assembly)->planned();
  CommitRecords records =
      commit_records(request, release, manifest, std::exchange(assembled.entries, {}));
  if (auto written = (*assembly)->finish_writing(); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The last look at the cancel flag; the pending files stay for the next run.
  if (context.cancel.is_set()) return std::unexpected(InstallError::cancelled());
  return Applied{*fetched, std::move(assembled), std::move(records)};
}

[[nodiscard]] std::expected<InstallReport, InstallError> run_install(
    const InstallRequest& request, BuildSource& source, const CancelFlag& cancel,
    const ProgressCallback& progress, const Sleeper& sleeper) {
  const fs::path& dir = request.install_dir;
  Progress record;
  progress(record);

  // One run at a time in a folder, from the replay to the end: two would mix their builds.
  auto lock = lock_install_folder(dir);
  if (!lock) return io_failure(std::move(lock.error()));
  if (auto replayed = replay_or_set_aside(dir); !replayed) return io_failure(replayed.error());
  if (cancel.is_set()) return std::unexpected(InstallError::cancelled());

  auto loaded = load_install_state(dir);
  if (!loaded) return io_failure(loaded.error());
  const std::optional<InstallState>& installed = *loaded;
  const BuildManifest* installed_manifest = installed ? &installed->manifest : nullptr;

  auto release = latest_verified_release(request, source, installed);
  if (!release) return std::unexpected(std::move(release.error()));
  if (installed && installed->seq == release->seq) {
    remove_commit_leftovers(dir);
    return up_to_date_report(*release);
  }
  if (cancel.is_set()) return std::unexpected(InstallError::cancelled());

  auto decoded = fetch_checked_manifest(request, source, *release, cancel, sleeper);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const BuildManifest& manifest = *decoded;

  const ChunkLocations locations =
      installed_manifest ? chunk_locations(*installed_manifest) : ChunkLocations{};
  const std::vector<std::size_t> to_write = files_to_write(installed_manifest, manifest);
  const std::vector<bool> needed = chunks_needed(manifest, to_write);
  const ChunkPlan plan = plan_against(manifest, locations, dir, needed);
  ChunkIndex index;
  for (const auto& chunk : manifest.chunks) index.try_emplace(chunk.hash, chunk);

  auto local = find_local_chunks(dir, manifest, to_write, plan, locations, cancel);
  if (!local) return std::unexpected(std::move(local.error()));
  count_totals(record, plan, *local, locations, index);
  record.phase = Phase::kDownloading;
  progress(record);

  const DownloadContext context{.request = request,
                                .source = source,
                                .index = index,
                                .cancel = cancel,
                                .progress = progress,
                                .record = record,
                                .sleeper = sleeper};
  auto done = download_and_assemble(context, *release, installed_manifest, manifest, needed, *local,
                                    locations);
  if (!done) return std::unexpected(std::move(done.error()));

  // From here on the commit runs to its end: no cancel is honoured.
  if (auto committed = commit_build(dir, done->records); !committed) {
    return io_failure(committed.error());
  }
  return installed_report(*release, manifest, plan, *local, done->fetched, done->assembled);
}

}  // namespace

std::expected<InstallReport, InstallError> install(const InstallRequest& request,
                                                   BuildSource& source, const CancelFlag& cancel,
                                                   const ProgressCallback& progress,
                                                   const Sleeper& sleeper) {
  // Running out of memory is an error of the run, never the end of the process. Every file
  // step is written to be interrupted at any point, so an unwound run is carried on by the next.
  try {
    return run_install(request, source, cancel, progress, sleeper);
  } catch (const std::bad_alloc&) {
    return io_failure(IoError::custom(IoKind::kOutOfMemory, "out of memory"));
  } catch (const std::system_error& e) {
    // A thread the system refused, wherever it was asked for.
    return io_failure(IoError::from_error_code(e.code()));
  }
}

}  // namespace kavro::install
