// kavro-devhost: the launcher's start-up, page and commands over HTTP on 127.0.0.1 for browser
// tests (see launcher/host/dev_host.h). Never installed.
//
//   kavro-devhost [--port N] [--trusted-key KID=HEX]... [--update-endpoint URL]
//                 [--update-pubkey BASE64] [--update-target PATH]
//
// Prints its base URL as its first line once it serves, then serves until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  // A write past a file-size limit fails with its I/O error instead of ending the host.
  std::signal(SIGXFSZ, SIG_IGN);
  kavro::host::remember_command_line(argc, argv);
  const Options options = parse(argc, argv);

  // SIGTERM and SIGINT are taken by one thread that stops the host.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = kavro::app::make_app_state(kavro::records::process_env, options.keys);
  if (!state) kavro::app::fail_startup(state.error());

  kavro::host::WorkerPool tasks;
  auto update_settings = kavro::app::built_in_update_settings();
  if (!options.update_endpoint.empty()) update_settings.endpoint = options.update_endpoint;
  if (!options.update_pubkey.empty()) update_settings.public_key = options.update_pubkey;
  if (!options.update_target.empty()) update_settings.target = options.update_target;
  kavro::host::Updater updater(std::move(update_settings));
  auto host = kavro::host::DevHost::start({kavro::host::page_assets(), options.port,
                                           kavro::app::page_handlers(**state, tasks, updater)});
  if (!host) kavro::app::fail_startup("error while running the Kavro Launcher: " + host.error());

  std::thread([&stop_signals, devhost = host->get()] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    devhost->stop();
  }).detach();

  std::printf("%s\n", (*host)->base_url().c_str());
  std::fflush(stdout);
  (*host)->run();
  std::fflush(nullptr);
  std::_Exit(0);
}
