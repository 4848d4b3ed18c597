#include "core/install/detail/commit.h"

#include <future>

#include "core/install/detail/engine_file.h"
#include "core/install/detail/folder_ops.h"
#include "core/install/detail/staging.h"
#include "core/install/install_layout.h"

namespace kavro::install {
namespace {

// The replay moved every pending file this build named; what is left there came from a run that
// was cancelled or killed before its own commit, and nothing will ever move it.
void remove_stale_pending(const std::filesystem::path& install_dir) {
  auto root = open_install_folder(install_dir, false);
  if (!root) return;
  auto engine = open_engine_folder(root->get(), layout::kEngineDir, false);
  if (!engine) return;
  (void)remove_tree(engine->get(), layout::kPendingDir);
}

}  // namespace

void remove_commit_leftovers(const std::filesystem::path& install_dir) {
  engine_file::remove_leftovers(install_dir);
  remove_stale_pending(install_dir);
  (void)remove_staging(install_dir);
}

CommitRecords prepare_commit(std::vector<JournalEntry> entries, const InstallState& state) {
  CommitRecords records;
  records.journal_text = journal_text(entries, &state);
  records.state_text = install_state_text(state);
  records.entries = std::move(entries);
  return records;
}

std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                          const CommitRecords& records) {
  // Beside the commit, on threads of their own where there are any: staging goes (every chunk
  // it holds is in a flushed pending file by now), and the new state is written and flushed
  // under its temporary name. It is renamed into place once the moves are on stable storage,
  // under the one flush of the folder that also deletes the journal.
  constexpr auto kBeside = std::launch::async | std::launch::deferred;
  auto staging_removed = std::async(kBeside, [&] { return remove_staging(install_dir); });
  auto state_written = std::async(
      kBeside, [&] { return write_install_state_unplaced(install_dir, records.state_text); });
  const auto discard_state = [&] {
    if (auto written = state_written.get()) discard(written->file);
  };
  if (auto w = write_journal_text(install_dir, records.journal_text); !w) {
    discard_state();
    return w;
  }
  const auto put_state_in_place = [&]() -> std::expected<void, IoError> {
    auto written = state_written.get();
    if (!written) return std::unexpected(std::move(written.error()));
    return put_in_place(written->file);
  };
  if (auto r = replay_written_journal(install_dir, records.entries, put_state_in_place); !r) {
    if (state_written.valid()) discard_state();
    return r;
  }
  engine_file::remove_leftovers(install_dir);
  remove_stale_pending(install_dir);
  return staging_removed.get();
}

}  // namespace kavro::install
