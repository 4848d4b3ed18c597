/*
 * Passes the tester-profile commands to the store held in AppState, adding the save time and
 * turning the store's error text into a CmdError. No profile is kept here, so each read loads from
 * the store again.
 */
#include "launcher/commands/profile_commands.h"

#include <chrono>

#include "core/common/time.h"

namespace kavro::commands {

records::TesterProfileOptions tester_profile_options() {
  return records::TesterProfileOptions::current();
}

std::optional<records::TesterProfile> get_tester_profile(const AppState& state) {
  return state.tester_profiles.load();
}

std::expected<records::TesterProfile, CmdError> save_tester_profile(
    const AppState& state, const records::TesterProfileInput& input) {
  // Taken on the launcher's side, as part of the call, so the page's input does not supply it.
  const std::string recorded_utc = format_utc_millis(std::chrono::system_clock::now());
  auto saved = state.tester_profiles.save(input, recorded_utc);
  if (!saved) return std::unexpected(from_message(std::move(saved.error())));
  return std::move(*saved);
}

std::expected<void, CmdError> clear_tester_profile(const AppState& state) {
  auto cleared = state.tester_profiles.clear();
  if (!cleared) return std::unexpected(from_message(std::move(cleared.error())));
  return {};
}

}  // namespace kavro::commands
