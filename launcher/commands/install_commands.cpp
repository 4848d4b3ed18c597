#include "launcher/commands/install_commands.h"

namespace kavro::commands {

std::optional<InstallProgress> install_progress(const AppState& state,
                                                const std::string& campaign_id) {
  return state.installs->progress(campaign_id);
}

bool cancel_install(const AppState& state, const std::string& campaign_id) {
  return state.installs->cancel(campaign_id);
}

}  // namespace kavro::commands
