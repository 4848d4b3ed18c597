/*
 * Keeps the start-up command line and the program's path in two variables that restart_process
 * later hands to execv. The link rule uses neither and reads just the list it is given.
 */
#include "launcher/host/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/url/url.h"
#include "launcher/host/settings.h"

namespace kavro::host {
namespace {

std::string g_program;
std::vector<std::string> g_arguments;

}  // namespace

void remember_command_line(int argc, char** argv) {
  g_arguments.assign(argv, argv + argc);
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without /proc the path is argv[0] as typed; execv does not search PATH, so a bare name would
  // be looked up in the current folder.
  g_program = error ? (argc > 0 ? argv[0] : "") : self.string();
}

const std::vector<std::string>& command_line() {
  return g_arguments;
}
const std::string& program_path() {
  return g_program;
}

std::expected<void, std::string> restart_process() {
  if (g_program.empty()) return std::unexpected("restart: the program's path is unknown");
  std::vector<char*> argv;
  for (auto& argument : g_arguments) argv.push_back(argument.data());
  // execv finds the end of the list by this null; the other pointers lead into g_arguments, which
  // outlives the call.
  argv.push_back(nullptr);
  ::execv(g_program.c_str(), argv.data());
  return std::unexpected(fmt::format("restart {}: {}", g_program, std::strerror(errno)));
}

std::optional<std::string> link_from_command_line(std::span<const std::string> arguments) {
  if (arguments.size() != 2) return std::nullopt;
  auto url = url::parse(arguments[1]);
  if (!url || url->scheme != kLinkScheme) return std::nullopt;
  return url->href();
}

}  // namespace kavro::host
