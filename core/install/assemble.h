// The apply phase: every file of the new build that differs from the installed one is written
// whole into .kavro-install/pending/<index> from staged chunks, and the journal entries that
// put them in place (and delete the files the new build lacks) are made. Nothing outside the
// engine's own folders is touched here; the commit is journal.h's.
//
// Threads: the install's thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "core/install/cancel_flag.h"
#include "core/install/install_error.h"
#include "core/install/journal.h"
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

// `old_manifest` is the installed build's, or null for a fresh folder. A file that
// files_to_write leaves out is neither read nor written. Staged bytes are copied file to file
// inside the kernel where it can; a few threads share the changed files, and the answer is the one
// a pass in manifest order would give. The cancel flag is looked at before each chunk added; on any
// failure the pending files written so far stay. Errors: kManifest "file {:?}: chunk index out of
// range" and "file {:?} assembled to {} bytes, the manifest declares {}", kIo (a chunk never staged
// included), kCancelled.
[[nodiscard]] std::expected<AssembledFiles, InstallError> assemble_files(
    const std::filesystem::path& install_dir, const session_format::BuildManifest* old_manifest,
    const session_format::BuildManifest& new_manifest, const CancelFlag& cancel);

}  // namespace kavro::install
