// The apply phase: every file of the new build that differs from the installed one is written
// whole into .kavro-install/pending/<index> from staged chunks, and the journal entries that
// put them in place (and delete the files the new build lacks) are made. Nothing outside the
// engine's own folders is touched here; the commit is journal.h's.
//
// A chunk of the installed build is not staged: it is copied straight from the installed file,
// so an update holds on disk little more than the files it rewrites. Nor is a downloaded chunk
// that the build uses at one place only, in a file written in this run: the download writes it
// there at once (place), and the file's worker goes past it. So a first install writes most of
// its bytes once, into their files, instead of into staging and again into the files.
//
// A file is assembled as soon as every chunk it needs is staged, by a small pool of assembly
// workers that the download feeds as chunks land, so the disk writes while the download goes
// on; the largest ready file goes first. A file larger than a part of the staging room is
// written as its chunks come instead, flushed every few tens of MiB so that the chunks it copied
// can leave staging: a game of one large file never holds itself twice. A staged chunk leaves
// staging once every file that uses it has copied it and been flushed (its name too), in batches
// that share one flush of the pending folder and leave on a thread of their own: staging holds
// little more than the chunks not yet assembled, and what a run staged is always either still
// staged or in a pending file, where a resumed run finds it (restage_from_build), or completes
// the file around it (keep_written). A file that lets no staged chunk go (a first install's,
// whose chunks the download wrote in place, or one copied from the installed build) is only
// written out to the disk when done, so that it no longer holds memory, and flushed with all
// such files at the end, before finish() answers: a few commits of the file system instead of
// one per file, each of which made the disk flush its own cache.
//
// Threads: Assembly's members are called on the install's thread only, but for place(); its
// workers and its releasing thread are its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/install/cancel_flag.h"
#include "core/install/detail/journal.h"
#include "core/install/install_error.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

struct AssembledFiles {
  std::vector<JournalEntry> entries;  // writes in new-manifest order, then deletions
  std::uint64_t files_written = 0;
  std::uint64_t files_removed = 0;
};

// The new manifest's files that the commit writes, by index in list order: every file but those
// the old build has at the same path with the same size and the same chunk hashes in the same
// order. `old_manifest` is null for a fresh folder, where every file is written.
[[nodiscard]] std::vector<std::size_t> files_to_write(
    const session_format::BuildManifest* old_manifest,
    const session_format::BuildManifest& new_manifest);

// Bytes of staged chunks beyond which the download waits for the disk; chunks already copied
// leave staging in batches of an eighth of it. Twice it, with the chunks in flight (four per
// download worker, of 1 MiB in a usual build), stays under 1 GiB.
inline constexpr std::uint64_t kStagingRoom = std::uint64_t{480} << 20;

// Files larger than this are written as their chunks come, in order, instead of once all are
// staged.
inline constexpr std::uint64_t kStreamedFileSize = kStagingRoom / 4;
// A file written as its chunks come is flushed after at most this many bytes of staged chunks,
// which then leave staging.
inline constexpr std::uint64_t kStreamedFlushBytes = std::uint64_t{32} << 20;

// The room and the file size above which files are written as their chunks come, that the
// install gives its assembly.
struct AssemblyLimits {
  std::uint64_t room = kStagingRoom;
  std::uint64_t streamed_above = kStreamedFileSize;
};
AssemblyLimits assembly_limits();

// Tests only: the install's assembly takes `limits` while this lives.
class ScopedAssemblyLimits {
 public:
  explicit ScopedAssemblyLimits(AssemblyLimits limits);
  ~ScopedAssemblyLimits();
  ScopedAssemblyLimits(const ScopedAssemblyLimits&) = delete;
  ScopedAssemblyLimits& operator=(const ScopedAssemblyLimits&) = delete;

 private:
  AssemblyLimits previous_;
};

// One assembly, fed chunk by chunk. The manifests are borrowed for its whole life.
class Assembly {
 public:
  // Opens the pending folder (created) and the staging folder, and works out which chunks each
  // file to write waits for. `old_manifest` is the installed build's, or null. With
  // `missing_is_manifest`, a chunk that was reported staged but is gone when a file needs it
  // fails as kManifest "chunk {} never became available (not staged, reused or fetched)"; else
  // as the kIo of opening it.
  [[nodiscard]] static std::expected<std::unique_ptr<Assembly>, InstallError> open(
      const std::filesystem::path& install_dir, const session_format::BuildManifest* old_manifest,
      const session_format::BuildManifest& new_manifest, const CancelFlag& cancel,
      bool missing_is_manifest, std::uint64_t room = kStagingRoom,
      std::uint64_t streamed_above = kStreamedFileSize);

  // Stops the workers (each at its next chunk) and waits for them; what they wrote stays.
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // `hash` is staged now, checked; a hash no file to write uses, or one told before, changes
  // nothing. Every file whose chunks are then all staged goes to the workers.
  void staged(std::string_view hash);
  // `hash` is not staged but is copied from the installed build's file at `path` (a checked
  // manifest path), `offset` bytes in, where its bytes were checked already; they are checked
  // again as they are copied, and a file that changed since fails its file as kIo. Otherwise
  // as staged().
  void from_installed(std::string_view hash, const std::string& path, std::uint64_t offset);

  // `hash` is not staged but stands in pending/<file_index>, `offset` bytes in, checked; it is
  // copied from there as from an installed file (and that file is never rewritten before it).
  void from_pending(std::string_view hash, std::size_t file_index, std::uint64_t offset);
  // pending/<file_index>, of this build, holds the file's chunks already at the positions
  // `chunks` marks, checked: the file is completed around them instead of written afresh.
  // Called before any chunk is told.
  void keep_written(std::size_t file_index, std::vector<bool> chunks);

  // A downloaded chunk, checked, before it is staged: when it is used at one place only, in a
  // file written in this run (afresh, or around what an earlier run left in it), its bytes are
  // written there now and the answer is true; the chunk is then not staged, and staged() follows
  // as for any other. False: stage it. Any thread.
  [[nodiscard]] std::expected<bool, IoError> place(std::string_view hash, std::string_view bytes);

  // Whether a file failed (or saw the cancel flag); the download need not go on.
  [[nodiscard]] bool failed() const;

  // Whether the download may stage more now: the chunks staged and not yet unlinked stay
  // within `room` bytes, or twice that while a worker has no file to take, so staging never
  // holds much more than the disk has yet to take; unless no file can be assembled now (those
  // waiting need chunks still to come).
  [[nodiscard]] bool has_room() const;
  // Blocks until has_room() or the cancel flag is set.
  void wait_for_room();

  // Waits until every file to write is assembled and flushed, the pending folder flushed, and
  // answers the journal's entries and counts. Errors, of the first failing file in manifest
  // order whichever worker met its failure first: kManifest "file {:?}: chunk index out of
  // range", "file {:?} assembled to {} bytes, the manifest declares {}", kIo, kCancelled (looked
  // at before each chunk added); and for a file whose chunks were never all staged, kManifest
  // "chunk {} never became available (not staged, reused or fetched)" with the first such chunk
  // in manifest order. On failure the pending files written so far stay.
  [[nodiscard]] std::expected<AssembledFiles, InstallError> finish();
  // finish() without its answer, for a caller that took planned() already.
  [[nodiscard]] std::expected<void, InstallError> finish_writing();

  // The entries and counts finish() answers when it succeeds, known from the start.
  [[nodiscard]] AssembledFiles planned() const;

  struct State;

 private:
  explicit Assembly(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether the pending folder `pending` records that its files are `manifest`'s.
[[nodiscard]] bool pending_files_are_for(int pending,
                                         const session_format::BuildManifest& manifest);

// The whole assembly at once, every chunk staged already: Assembly with each chunk of the new
// manifest told staged, then finished. A chunk never staged fails as kIo.
[[nodiscard]] std::expected<AssembledFiles, InstallError> assemble_files(
    const std::filesystem::path& install_dir, const session_format::BuildManifest* old_manifest,
    const session_format::BuildManifest& new_manifest, const CancelFlag& cancel);

}  // namespace kavro::install
