// The commit of an assembled build, in the one order that recovery relies on:
//
//   1. the journal is written (data flushed before its rename, the folder after);
//   2. the journal is replayed: the pending files are moved into place and removed paths
//      deleted, every folder that changed is flushed, and the journal is deleted;
//   3. the new state is saved (flushed the same way);
//   4. leftover temporary files of the engine, pending files no journal names (left by a run
//      that was cancelled or killed) and the staging folder are removed.
//
// A crash or a power cut at any point leaves a folder the next install run finishes: before 2
// the old build is untouched, from 2 on the journal's replay at the start of the next run
// completes the moves, and after 3 the state names the build whose files are on disk.
//
// Threads: the install's thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "core/common/io_error.h"
#include "core/install/detail/install_state.h"
#include "core/install/detail/journal.h"

namespace kavro::install {

[[nodiscard]] std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                                        std::vector<JournalEntry> entries,
                                                        const InstallState& state);

}  // namespace kavro::install
