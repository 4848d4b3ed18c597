// Starting an installed game. The builds are Windows builds of a Unity player: the install folder
// holds the player executable (Game.exe) beside its data folder (Game_Data), and the session
// uploader ships as a native plug-in at Game_Data/Plugins/x86_64/KavroUploader.exe. Here the
// chosen file is started directly.
//
// The game runs with the install folder as its working folder, the launcher's environment and
// all three standard streams on /dev/null; it is not waited for, and a reaper thread collects it
// when it ends so that it never lingers as a zombie. The uploader is waited for, with its
// standard output read.
//
// Threads: any; `play` is called on the event-loop thread and blocks it while an uploader runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/io_error.h"
#include "launcher/commands/app_state.h"
#include "launcher/commands/cmd_error.h"

namespace kavro::commands {

inline constexpr std::string_view kUploaderName = "KavroUploader.exe";

// Looks the game up, checks that it is installed and its NDA accepted, runs the uploader first
// when a sessions root is given (and the uploader is there), then starts the game and answers its
// process id. Every error has no kind.
[[nodiscard]] std::expected<std::uint32_t, CmdError> play(
    const AppState& state, const std::string& id, const std::optional<std::string>& sessions_root);

// The one entry of the folder named like *.exe (any letter case), or, among several, the one
// with a data folder. None when the folder cannot be listed or no single entry qualifies.
std::optional<std::string> find_game_exe(const std::filesystem::path& install_dir);

// Whether `<stem>_Data` beside the named executable is an existing folder (links followed).
bool has_data_folder(const std::filesystem::path& install_dir, std::string_view name);

// Starts the game and lets it go. Fails with "{path} does not exist" when the joined path is not
// an existing file (links followed, wherever they lead), or the system's error text when it
// cannot be started.
[[nodiscard]] std::expected<std::uint32_t, std::string> launch_game(
    const std::filesystem::path& install_dir, std::string_view name);

// The uploader inside the executable's data folder, when it is an existing file (links
// followed).
std::optional<std::filesystem::path> uploader_path(const std::filesystem::path& install_dir,
                                                   std::string_view exe_name);

// Runs `uploader --scan <sessions_root> --detach <extra...>` and waits for it. A status other
// than zero is an error; otherwise the process id the uploader printed, when it printed one.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, IoError> start_uploader(
    const std::filesystem::path& uploader, const std::filesystem::path& sessions_root,
    const std::vector<std::string>& extra);

// "exit code: 1"; codes with the highest bit set in hexadecimal ("exit code: 0xc0000005").
std::string exit_code_text(std::uint32_t code);

// The uploader's output as a process id: trimmed, an optional "+", decimal, at most 2^32 - 1.
std::optional<std::uint32_t> read_process_id(std::string_view output);

}  // namespace kavro::commands
