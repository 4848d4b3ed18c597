#include "core/install/commit.h"

#include "core/install/detail/engine_file.h"
#include "core/install/staging.h"

namespace kavro::install {

std::expected<void, IoError> commit_build(const std::filesystem::path& install_dir,
                                          std::vector<JournalEntry> entries,
                                          const InstallState& state) {
  if (auto w = write_journal(install_dir, std::move(entries)); !w) return w;
  if (auto r = replay_journal(install_dir); !r) return r;
  if (auto s = save_install_state(install_dir, state); !s) return s;
  engine_file::remove_leftovers(install_dir);
  return remove_staging(install_dir);
}

}  // namespace kavro::install
