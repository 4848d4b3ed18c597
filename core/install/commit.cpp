#include "core/install/detail/commit.h"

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

std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                          std::vector<JournalEntry> entries,
                                          const InstallState& state) {
  if (auto w = write_journal(install_dir, std::move(entries)); !w) return w;
  if (auto r = replay_journal(install_dir); !r) return r;
  if (auto s = save_install_state(install_dir, state); !s) return s;
  engine_file::remove_leftovers(install_dir);
  remove_stale_pending(install_dir);
  return remove_staging(install_dir);
}

}  // namespace kavro::install
