// The page's self-update host commands, answered through the same bridge as the launcher's own
// commands:
//   "host.updater.check" {}: null when there is no update, else {"rid", "version",
//     "currentVersion", "notes", "date"} (notes and date null when the feed gave none);
//   "host.updater.download" {"rid": number}: null once the package is fetched and verified; the
//     updater keeps it for install (one package at a time: a later download replaces it);
//   "host.updater.install" {"rid": number}: null once the package that download kept for this
//     handle, checked again, is in place;
//   "host.updater.download_and_install" {"rid": number}: both at once.
// Failures reject with a JSON string, a short clear text.
//
// Threads: the event-loop thread. The commands run on the task runner (they block on the
// network and the disk) and answer from its worker; each task holds a copy of the updater, so
// the caller's updater need not outlive it.
#pragma once

#include "launcher/commands/dispatch.h"
#include "launcher/host/updater.h"

namespace kavro::host {

inline constexpr std::string_view kUpdaterCheckCommand = "host.updater.check";
inline constexpr std::string_view kUpdaterDownloadCommand = "host.updater.download";
inline constexpr std::string_view kUpdaterInstallCommand = "host.updater.install";
inline constexpr std::string_view kUpdaterDownloadAndInstallCommand =
    "host.updater.download_and_install";

// False, with the call untouched, for a name that is none of the four.
[[nodiscard]] bool handle_update_command(Updater& updater, commands::TaskRunner& tasks,
                                         commands::Call& call);

}  // namespace kavro::host
