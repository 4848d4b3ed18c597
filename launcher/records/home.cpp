/*
 * Finds the launcher's folders through a chain of fallbacks: launcher_home falls back on
 * local_data_base, and that on user_home, which ends at the current folder.
 */
#include "launcher/records/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kavro::records {
namespace {

std::filesystem::path user_home(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  // A session without HOME (a service, a bare exec) still has an account entry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, but leaves found null. pw_dir points into buf, so it is
  // copied into the returned path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // Keeps unset apart from empty, which local_data_base relies on.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path local_data_base(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return *local;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return *xdg;
  }
  return user_home(env) / ".local" / "share";
}

std::filesystem::path launcher_home(const EnvLookup& env) {
  if (auto home = env("KAVRO_LAUNCHER_HOME"); home && !home->empty()) return *home;
  return local_data_base(env) / "Kavro" / "Launcher";
}

}  // namespace kavro::records
