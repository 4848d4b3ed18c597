#include "core/install/detail/commit.h"

#include <optional>
#include <system_error>
#include <thread>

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

CommitRecords prepare_commit(std::vector<JournalEntry> entries, const InstallState& state) {
  CommitRecords records;
  records.journal_text = journal_text(entries);
  records.state_text = install_state_text(state);
  records.entries = std::move(entries);
  return records;
}

std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                          const CommitRecords& records) {
  // Every staged chunk is in a flushed pending file by now, so staging goes beside the commit
  // rather than after it: whenever the power goes, the next run finds what it needs.
  std::expected<void, IoError> staging_removed;
  std::optional<std::jthread> removing;
  try {
    removing.emplace([&] { staging_removed = remove_staging(install_dir); });
  } catch (const std::system_error&) {
    staging_removed = remove_staging(install_dir);  // no thread to spare: here, first
  }
  if (auto w = write_journal_text(install_dir, records.journal_text); !w) return w;
  if (auto r = replay_written_journal(install_dir, records.entries); !r) return r;
  if (auto s = save_install_state_text(install_dir, records.state_text); !s) return s;
  engine_file::remove_leftovers(install_dir);
  remove_stale_pending(install_dir);
  removing.reset();
  return staging_removed;
}

}  // namespace kavro::install
