// A program started by a test: its own environment changes, its standard output and error
// read through pipes, waited for with a time limit, killed by the destructor if still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/unique_fd.h"

extern char** environ;

namespace kavro::test_support {

class ChildProcess {
 public:
  // `env`: variables set (or, with an empty optional, removed) on top of this process's own.
  ChildProcess(std::vector<std::string> argv,
               const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> texts = environment(env);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    UniqueFd out_write(out[1]);
    out_ = UniqueFd(out[0]);
    if (pipe2(err, O_CLOEXEC) != 0) return;
    UniqueFd err_write(err[1]);
    err_ = UniqueFd(err[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Positive once started; -1 when it could not be.
  pid_t pid() const { return pid_; }

  // The first line of standard output, waiting at most `limit`.
  std::optional<std::string> first_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (out_ && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{out_.get(), POLLIN, 0};
      if (::poll(&poll_fd, 1, 50) <= 0) continue;
      char c;
      if (::read(out_.get(), &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // The exit status (or 128 + signal), or none if it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        drain();
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  void signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }

  const std::string& error_output() {
    drain();
    return error_;
  }

 private:
  static std::vector<std::string> environment(
      const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      merged[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : merged) texts.push_back(name + "=" + value);
    return texts;
  }

  void drain() {
    char buffer[4096];
    pollfd poll_fd{err_.get(), POLLIN, 0};
    while (err_ && ::poll(&poll_fd, 1, 0) > 0) {
      const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      error_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  std::optional<int> status_;
  std::string error_;
};

}  // namespace kavro::test_support
