#include "launcher/commands/game_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/common/text.h"
#include "core/common/unique_fd.h"

extern char** environ;

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;

// More uploader output than a process id could ever need is read and dropped.
constexpr std::size_t kMaxUploaderOutput = 64 * 1024;

// The name without its last extension; a name that is only a leading dot and a word keeps it.
std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool has_exe_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::equals_ignore_ascii_case(name.substr(dot + 1), "exe");
}

// The file `path` names, absolute and with every link resolved, when it is an existing file.
// A link may lead anywhere: whoever can plant one in the install folder can as well replace
// the file it stands for.
std::optional<fs::path> existing_file(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Builds are Windows builds, where nothing carries an execute bit, and the install engine writes
// plain files; the one file chosen to run gets the bit here (where its reader may run it), or
// the game could never start. A link or a failed change is left to the spawn to report.
void make_runnable(const fs::path& program) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(status)) return;
  const fs::perms now = status.permissions();
  if ((now & fs::perms::owner_exec) != fs::perms::none) return;
  fs::perms add = fs::perms::owner_exec;
  if ((now & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((now & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(program, add, fs::perm_options::add, ec);
}

// Starts `program` with `args` (argv[0] is the program's path), the launcher's environment,
// standard input and error on /dev/null and standard output on `stdout_fd` (or /dev/null).
// Nothing else of the launcher's open files reaches the child. Answers the pid or an errno.
[[nodiscard]] std::expected<pid_t, int> spawn(const fs::path& program,
                                              const std::vector<std::string>& args,
                                              const fs::path* working_folder, int stdout_fd) {
  make_runnable(program);
  FileActions actions;
  if (!actions.ok()) return std::unexpected(ENOMEM);
  posix_spawn_file_actions_t* fa = actions.get();
  int rc = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdout_fd >= 0 ? ::posix_spawn_file_actions_adddup2(fa, stdout_fd, 1)
                        : ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0 && working_folder != nullptr) {
    rc = ::posix_spawn_file_actions_addchdir_np(fa, working_folder->c_str());
  }
  if (rc != 0) return std::unexpected(rc);

  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> owned = args;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), fa, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Collects the child when it ends, so that an exited game never stays a zombie.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the game still runs; only its exit status lingers until we exit.
  }
}

[[nodiscard]] std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void append_capped(std::string& out, const char* data, std::size_t n) {
  if (out.size() < kMaxUploaderOutput)
    out.append(data, std::min(n, kMaxUploaderOutput - out.size()));
}

// Reads the child's output until it closes it or the child itself has exited: a detached
// process of its own that kept the pipe open must not hold the launcher up.
[[nodiscard]] std::expected<std::pair<std::string, int>, int> collect(pid_t pid, int read_fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = read_fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) append_capped(out, buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) {  // end of output
        auto status = wait_for(pid);
        if (!status) return std::unexpected(status.error());
        return std::pair{std::move(out), *status};
      }
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // What it wrote before it exited; a bounded drain, since a detached writer may go on.
      ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
      ssize_t n = 0;
      for (int i = 0; i < 16 && (n = ::read(read_fd, buf, sizeof buf)) > 0; ++i) {
        append_capped(out, buf, static_cast<std::size_t>(n));
      }
      return std::pair{std::move(out), status};
    }
    if (done < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

std::optional<std::string> find_game_exe(const fs::path& install_dir) {
  std::error_code ec;
  fs::directory_iterator it(install_dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (has_exe_extension(name) && text::is_valid_utf8(name)) candidates.push_back(std::move(name));
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() < 2) return std::nullopt;
  std::optional<std::string> chosen;
  for (std::string& name : candidates) {
    if (!has_data_folder(install_dir, name)) continue;
    if (chosen) return std::nullopt;
    chosen = std::move(name);
  }
  return chosen;
}

bool has_data_folder(const fs::path& install_dir, std::string_view name) {
  std::error_code ec;
  return fs::is_directory(install_dir / (std::string(stem_of(name)) + "_Data"), ec);
}

std::expected<std::uint32_t, std::string> launch_game(const fs::path& install_dir,
                                                      std::string_view name) {
  const fs::path program = install_dir / name;
  // Started by its resolved, absolute path: a relative install folder still names it after the
  // child has changed into that folder.
  const auto real = existing_file(program);
  if (!real) return std::unexpected(program.string() + " does not exist");
  const auto pid = spawn(*real, {}, &install_dir, -1);
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()).text());
  reap_later(*pid);
  return static_cast<std::uint32_t>(*pid);
}

std::optional<fs::path> uploader_path(const fs::path& install_dir, std::string_view exe_name) {
  const std::string_view stem = stem_of(exe_name);
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::nullopt;
  fs::path path = install_dir / (std::string(stem) + "_Data") / "Plugins" / "x86_64" /
                  std::string(kUploaderName);
  if (!existing_file(path)) return std::nullopt;
  return path;
}

std::expected<std::optional<std::uint32_t>, IoError> start_uploader(
    const fs::path& uploader, const fs::path& sessions_root,
    const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--scan", sessions_root.string(), "--detach"};
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  const UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  const auto pid = spawn(uploader, args, nullptr, writer.get());
  writer.reset();  // the child holds its own copy; the end of output comes when it closes that
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()));
  auto result = collect(*pid, reader.get());
  if (!result) return std::unexpected(IoError::from_errno(result.error()));
  const auto& [output, status] = *result;
  constexpr std::string_view kFailed = "KavroUploader --scan --detach exited with ";
  if (WIFSIGNALED(status)) {
    return std::unexpected(
        IoError::custom(IoKind::kOther, fmt::format("{}signal: {}", kFailed, WTERMSIG(status))));
  }
  const auto code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (code != 0) {
    return std::unexpected(
        IoError::custom(IoKind::kOther, std::string(kFailed) + exit_code_text(code)));
  }
  return read_process_id(output);
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

std::optional<std::uint32_t> read_process_id(std::string_view output) {
  const std::string decoded = text::decode_utf8_lossy(output);
  std::string_view s = text::trim(decoded);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::expected<std::uint32_t, CmdError> play(const AppState& state, const std::string& id,
                                            const std::optional<std::string>& sessions_root) {
  const auto game = state.game_store.find_game(id);
  if (!game) return std::unexpected(from_message("no such game"));
  if (!game->installed_build_id || (game->requires_nda && !game->nda)) {
    return std::unexpected(
        from_message("this game isn't installed, or its NDA was never accepted"));
  }
  const fs::path& folder = game->install_dir;
  const auto exe = find_game_exe(folder);
  if (!exe) {
    return std::unexpected(
        from_message("couldn't find exactly one game executable in the install folder"));
  }
  if (sessions_root) {
    if (const auto uploader = uploader_path(folder, *exe)) {
      const auto ran = start_uploader(*uploader, fs::path(*sessions_root), {});
      if (!ran) return std::unexpected(from_message(ran.error().text()));
    }
  }
  const auto pid = launch_game(folder, *exe);
  if (!pid) return std::unexpected(from_message("couldn't launch the build: " + pid.error()));
  return *pid;
}

}  // namespace kavro::commands
