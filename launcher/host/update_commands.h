// The page's two self-update host commands, answered through the same bridge as the launcher's
// own commands:
//   "host.updater.check" {}: null when there is no update, else {"rid", "version",
//     "currentVersion", "notes", "date"} (notes and date null when the feed gave none);
//   "host.updater.download_and_install" {"rid": number}: null once the new program is in place.
// Failures reject with a JSON string, a short clear text.
//
// Threads: the event-loop thread. Both commands run on the task runner (they block on the
// network and the disk) and answer from its worker; each task holds a copy of the updater, so
// the caller's updater need not outlive it.
#pragma once

#include "launcher/commands/dispatch.h"
#include "launcher/host/updater.h"

namespace kavro::host {

inline constexpr std::string_view kUpdaterCheckCommand = "host.updater.check";
inline constexpr std::string_view kUpdaterInstallCommand = "host.updater.download_and_install";

// False, with the call untouched, for a name that is neither of the two.
[[nodiscard]] bool handle_update_command(Updater& updater, commands::TaskRunner& tasks,
                                         commands::Call& call);

}  // namespace kavro::host
