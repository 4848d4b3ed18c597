// The commit of an assembled build, in the one order that recovery relies on:
//
//   1. the journal is written (data flushed before its rename, the folder after), holding the
//      new state beside the moves;
//   2. the journal is replayed: the pending files are moved into place and removed paths
//      deleted, and every folder that changed is flushed;
//   3. the new state, written and flushed under a temporary name beside 1 and 2, is renamed into
//      place and the journal deleted, both under one flush of their folder;
//   4. leftover temporary files of the engine and pending files no journal names (left by a run
//      that was cancelled or killed) are removed.
//
// The staging folder is removed beside these steps: every chunk it holds is in a flushed
// pending file by then.
//
// A crash or a power cut at any point leaves a folder the next install run finishes: before 2
// the old build is untouched, from 2 on the journal's replay at the start of the next run
// completes the moves and saves the state the journal holds (a journal left beside the new
// state finds both done), so the next run, for this release or any other, plans against the
// build whose files are on disk.
//
// Threads: the install's thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/io_error.h"
#include "core/install/detail/install_state.h"
#include "core/install/detail/journal.h"

namespace kavro::install {

// What the commit writes, made ready before it starts (while the last files are still being
// written), so that the commit itself only writes and moves.
struct CommitRecords {
  std::vector<JournalEntry> entries;
  std::string journal_text;
  std::string state_text;
};
[[nodiscard]] CommitRecords prepare_commit(std::vector<JournalEntry> entries,
                                           const InstallState& state);

[[nodiscard]] std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                                        const CommitRecords& records);

// What a run stopped after its state was in place left behind (staging, pending files, dead
// writers' temporary files), removed by a run that finds the folder up to date. Failures are
// left for a later run.
void remove_commit_leftovers(const std::filesystem::path& install_dir);

}  // namespace kavro::install
