// Where the launcher keeps its records on this PC: the per-user base folder that both the
// launcher home and the tester-profile folder default to, read from the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::records {

// The launcher's own folder inside every folder it keeps records in (the home, the kept copies,
// the tester profile's): temporary files are written there and renamed across into place, so
// that a name in the shared folder is never taken for a leftover of ours.
inline constexpr std::string_view kRecordsTempFolder = ".kavro-temp";

// One environment variable as the operating system gives it: none when unset, an empty text
// when set to nothing. Tests pass their own lookup instead of changing the process's.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_env(const char* name);

// LOCALAPPDATA when it is set, even to an empty value (which makes the folders below it
// relative to the current folder). Otherwise the XDG data folder: XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share. Never the temporary folder, which the system wipes.
std::filesystem::path local_data_base(const EnvLookup& env);

// KAVRO_LAUNCHER_HOME when set and not empty, exactly as given; otherwise the base above joined
// with "Kavro" and "Launcher". Nothing is created here.
std::filesystem::path launcher_home(const EnvLookup& env);

}  // namespace kavro::records
