// The process plugin: restart of the running program with its own command line, and the link
// rule that a command line is read with.
//
// Threads: remember_command_line once at start on the main thread; the rest from the main
// thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavro::host {

// Keeps the program's path (resolved now: an update may replace the file later) and its
// arguments for restart_process.
void remember_command_line(int argc, char** argv);
const std::vector<std::string>& command_line();
// The program's file as resolved at start.
const std::string& program_path();

// Replaces this process by a new run of the program with the same arguments. Returns only
// when that failed, with the reason.
[[nodiscard]] std::expected<void, std::string> restart_process();

// The link that a command line carries: only a list of exactly two (the program and one more)
// whose second is a URL of the "divuvuzoz" scheme; its serialised form.
std::optional<std::string> link_from_command_line(std::span<const std::string> arguments);

}  // namespace kavro::host
