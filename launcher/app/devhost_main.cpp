// kavro-devhost: the launcher's start-up, page and commands over HTTP on 127.0.0.1 for browser
// tests (see launcher/host/dev_host.h). Never installed.
//
//   kavro-devhost [--port N] [--trusted-key KID=HEX]... [--update-endpoint URL]
//                 [--update-pubkey BASE64] [--update-target PATH]
//
// Prints its base URL as its first line once it serves, then serves until SIGTERM or SIGINT.
// Without --update-endpoint it has no update feed: the built-in update host is never asked.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/unique_fd.h"
#include "launcher/app/startup.h"
#include "launcher/host/assets.h"
#include "launcher/host/dev_host.h"
#include "launcher/host/process.h"
#include "launcher/host/worker_pool.h"

namespace {

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "kavro-devhost: %.*s\n"
               "usage: kavro-devhost [--port N] [--trusted-key KID=HEX]... "
               "[--update-endpoint URL] [--update-pubkey BASE64] [--update-target PATH]\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

struct Options {
  int port = 0;
  std::optional<kavro::commands::TrustedKeys> keys;
  std::string update_endpoint;
  std::string update_pubkey;
  std::string update_target;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) usage("bad port: " + value);
      options.port = static_cast<int>(port);
    } else if (flag == "--trusted-key") {
      const auto equals = value.find('=');
      const auto key = equals == std::string::npos
                           ? std::nullopt
                           : kavro::app::parse_key_hex(std::string_view(value).substr(equals + 1));
      if (!key || equals == 0) usage("bad --trusted-key (KID=64 hex digits): " + value);
      if (!options.keys) options.keys.emplace();
      if (auto added = kavro::app::add_trusted_key(*options.keys, value.substr(0, equals), *key);
          !added) {
        usage(added.error());
      }
    } else if (flag == "--update-endpoint") {
      options.update_endpoint = value;
    } else if (flag == "--update-pubkey") {
      options.update_pubkey = value;
    } else if (flag == "--update-target") {
      options.update_target = value;
    } else {
      usage("unknown option " + std::string(flag));
    }
  }
  return options;
}

// Written by the stop handler, read by the thread that stops the host. A handler runs on
// whichever thread the kernel picks, and threads started before main (JavaScriptCore's) do not
// block signals, so the handler itself only writes one byte.
int stop_pipe_writer = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stop_pipe_writer, &byte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  // A write past a file-size limit fails with its I/O error instead of ending the host.
  std::signal(SIGXFSZ, SIG_IGN);
  kavro::host::remember_command_line(argc, argv);
  const Options options = parse(argc, argv);

  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    kavro::app::fail_startup("error while running the Kavro Launcher: cannot make a pipe");
  }
  const kavro::UniqueFd stop_reader(stop_pipe[0]);
  stop_pipe_writer = stop_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  auto state = kavro::app::make_app_state(kavro::records::process_env, options.keys);
  if (!state) kavro::app::fail_startup(state.error());

  kavro::host::WorkerPool tasks;
  auto update_settings = kavro::app::built_in_update_settings();
  // The test host asks only the feed it is given: without one it has none.
  update_settings.endpoint = options.update_endpoint;
  if (!options.update_pubkey.empty()) update_settings.public_key = options.update_pubkey;
  if (!options.update_target.empty()) update_settings.target = options.update_target;
  kavro::host::Updater updater(std::move(update_settings));
  auto host = kavro::host::DevHost::start({kavro::host::page_assets(), options.port,
                                           kavro::app::page_handlers(**state, tasks, updater)});
  if (!host) kavro::app::fail_startup("error while running the Kavro Launcher: " + host.error());

  std::thread([reader = stop_reader.get(), devhost = host->get()] {
    pollfd wait{reader, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    devhost->stop();
  }).detach();

  std::printf("%s\n", (*host)->base_url().c_str());
  std::fflush(stdout);
  (*host)->run();
  std::fflush(nullptr);
  std::_Exit(0);
}
