// kavro-fixture publish: turns a folder into a signed build in a store folder, for tests,
// benchmarks and the demo. Prints the release as JSON.
// kavro-fixture broker: serves a campaign file and a store folder as the playtest broker
// (fixture_broker.h) until SIGTERM; its first line on stdout is the base URL.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/common/json_record.h"
#include "core/common/text.h"
#include "tests/support/build_publisher.h"
#include "tests/support/fixture_broker.h"

namespace {

// Returns 2 so that callers can end with return usage(); a wrong command line is thus told apart
// from a failed publish or broker start, which exits with 1.
int usage() {
  std::fputs(
      "usage: kavro-fixture publish --source DIR --store DIR --seed HEX64 [--project ID]\n"
      "         [--branch ID] [--build ID] [--seq N] [--kid ID] [--chunk-size BYTES]\n"
      "       kavro-fixture public-key --seed HEX64\n"
      "       kavro-fixture broker --campaigns FILE --store DIR [--port N]\n",
      stderr);
  return 2;
}

// The decoded length must equal the seed's exactly, which keeps the copy inside the array. On
// failure seed is left as it was.
bool parse_seed(std::string_view hex, kavro::test_support::Ed25519Seed& seed) {
  const auto bytes = kavro::text::hex_decode(hex);
  if (!bytes || bytes->size() != seed.size()) return false;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return true;
}

int run_broker(int argc, char** argv) {
  kavro::test_support::FixtureBrokerOptions options;
  // Flags come in pairs from argv[2] on. The loop stops before a last flag without a value, and
  // the argc parity check after it turns that into a usage error: broker --campaigns F --store D
  // makes argc 6, a dangling --port makes it 7.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--campaigns") {
      options.campaigns_file = value;
    } else if (flag == "--store") {
      options.store_dir = value;
    } else if (flag == "--port") {
      try {
        const unsigned long port = std::stoul(value);
        // Checked before the cast, which would turn 65537 into 1. Text that is no number makes
        // stoul throw and ends in usage() as well.
        if (port == 0 || port > 65535) return usage();
        options.port = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (argc % 2 != 0 || options.campaigns_file.empty() || options.store_dir.empty()) {
    return usage();
  }
  // Blocked before the server's threads start, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto broker = kavro::test_support::FixtureBroker::start(std::move(options));
  if (!broker) {
    std::fprintf(stderr, "kavro-fixture: %s\n", broker.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*broker)->base_url().c_str());
  // Stdout to a pipe is buffered in full, so without the flush a parent process waiting for the
  // URL would not get it while the broker runs.
  std::fflush(stdout);
  int received = 0;
  // Waits on the main thread for SIGTERM or SIGINT, so stop() runs as ordinary code and not inside
  // a signal handler.
  sigwait(&stop_signals, &received);
  (*broker)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // The broker has its own flags and needs no seed, so it branches off before the flag loop that
  // publish and public-key share.
  if (command == "broker") return run_broker(argc, argv);
  kavro::test_support::PublishOptions o;
  bool have_seed = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (flag == "--source")
        o.source_dir = value;
      else if (flag == "--store")
        o.store_dir = value;
      else if (flag == "--project")
        o.project_id = value;
      else if (flag == "--branch")
        o.branch = value;
      else if (flag == "--build")
        o.build_id = value;
      else if (flag == "--seq")
        o.seq = std::stoull(value);
      else if (flag == "--kid")
        o.kid = value;
      else if (flag == "--chunk-size")
        o.chunk_size = std::stoull(value);
      else if (flag == "--seed")
        have_seed = parse_seed(value, o.seed);
      else
        return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (argc % 2 != 0 || !have_seed) return usage();
  if (command == "public-key") {
    const auto pk = kavro::test_support::public_key_from_seed(o.seed);
    std::printf("%s\n", kavro::text::hex_lower(std::span<const std::uint8_t>(pk)).c_str());
    return 0;
  }
  // An unknown command gets as far as this check when its flags parse and a seed was given.
  if (command != "publish" || o.source_dir.empty() || o.store_dir.empty()) return usage();
  const auto published = kavro::test_support::publish_build(o);
  if (!published) {
    std::fprintf(stderr, "kavro-fixture: %s\n", published.error().c_str());
    return 1;
  }
  std::printf("%s\n", kavro::json::to_pretty(published->release).c_str());
  return 0;
}
