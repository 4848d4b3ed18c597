/*
 * Brings the launcher up and keeps it running until its window closes. Control goes through run:
 * it builds the application state, loads the page's assets, claims the single instance, then makes
 * the worker pool, updater and window around that state. A launch that finds another instance
 * hands over its arguments and ends before a window is created. The page's calls pass through an
 * ordered handler list that borrows the state, pool and updater, so these must outlive the window.
 * Each exit skips destructors and stdio's own flush, which is why output is flushed first.
 */
#include "launcher/app/startup.h"

#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/s3/http_client.h"
#include "core/url/url.h"
#include "launcher/broker/campaign_directory.h"
#include "launcher/broker/code_calls.h"
#include "launcher/commands/dispatch.h"
#include "launcher/host/process.h"
#include "launcher/host/settings.h"
#include "launcher/host/single_instance.h"
#include "launcher/host/update_commands.h"
#include "launcher/host/window_host.h"
#include "launcher/host/worker_pool.h"

namespace kavro::app {

std::string resolve_broker_url(const records::EnvLookup& env) {
  if (auto value = env(kBrokerUrlVariable.data());
      value && text::is_valid_utf8(*value) && is_acceptable_broker_url(*value)) {
    return *value;
  }
  return std::string(host::default_broker_url());
}

bool is_acceptable_broker_url(std::string_view text) {
  const auto url = url::parse(text);
  if (!url) return false;
  if (url->scheme == "https") return url->host.has_value();
  if (url->scheme == "http") {
    const std::string host = url->hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  }
  return false;
}

std::expected<void, std::string> add_trusted_key(commands::TrustedKeys& keys,
                                                 std::string_view key_id,
                                                 std::span<const std::uint8_t, 32> key) {
  if (!sodium_ready()) return std::unexpected("bad public key: libsodium did not start");
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return std::unexpected("bad public key: the 32 bytes are not a point of the Ed25519 curve");
  }
  install::Ed25519PublicKey copy{};
  std::memcpy(copy.data(), key.data(), copy.size());
  keys.insert_or_assign(std::string(key_id), copy);
  return {};
}

std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> key{};
  // Checking the length first keeps both indexes below in range: 32 bytes take 64 digits, and the
  // last pair is read at 62 and 63.
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = text::hex_digit_value(hex[i * 2]);
    const int low = text::hex_digit_value(hex[i * 2 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the upper half: a7 gives 10 << 4 | 7, which is 167.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

std::expected<std::unique_ptr<commands::AppState>, std::string> make_app_state(
    const records::EnvLookup& env, const std::optional<commands::TrustedKeys>& keys) {
  auto game_store = records::GameStore::open(env);
  if (!game_store) {
    return std::unexpected("open the launcher's local state folder: " + game_store.error().text());
  }
  std::string broker_url = resolve_broker_url(env);
  s3::HttpClient broker_client = broker::new_broker_client();
  // The directory is built while broker_url and broker_client still hold their values; the return
  // below moves both into the state.
  auto campaigns = std::make_shared<broker::HttpCampaignDirectory>(broker_url, broker_client);
  commands::TrustedKeys trusted_keys;
  // An empty map still counts as given and leaves the state with no trusted key.
  if (keys) {
    trusted_keys = *keys;
  } else {
    const auto built_in = parse_key_hex(host::release_public_key_hex());
    if (!built_in) {
      return std::unexpected(
          "a hardcoded, known-good public key is always valid: bad public key: not 64 hex digits");
    }
    if (auto added = add_trusted_key(trusted_keys, host::kReleaseKeyId, *built_in); !added) {
      return std::unexpected("a hardcoded, known-good public key is always valid: " +
                             added.error());
    }
  }
  records::TesterProfileStore tester_profiles(records::tester_profile_dir(env));
  auto installs = std::make_shared<commands::InstallRegistry>();
  return std::unique_ptr<commands::AppState>(
      new commands::AppState{std::move(*game_store), std::move(broker_url),
                             std::move(tester_profiles), std::move(broker_client),
                             std::move(trusted_keys), std::move(installs), std::move(campaigns)});
}

host::UpdaterSettings built_in_update_settings() {
  host::UpdaterSettings settings;
  // A build without an update host (the tests' and the demo's) has no feed at all.
  if (!host::update_host().empty())
    settings.endpoint = "https://" + std::string(host::update_host());
  settings.public_key = std::string(host::update_public_key());
  settings.target = host::program_path();
  return settings;
}

// The restart handler returns false for other names, so that the next handler in the list gets the
// call.
std::vector<host::CallHandler> page_handlers(const commands::AppState& state,
                                             commands::TaskRunner& tasks, host::Updater& updater) {
  std::vector<host::CallHandler> handlers;
  handlers.emplace_back([](host::Call& call) {
    if (call.name != host::kProcessRestart) return false;
    // A restart that works replaces the process, so the lines after it run just when it failed,
    // and the page then gets the error.
    auto failed = host::restart_process();
    call.reply->reject(host::Json(failed.error()));
    return true;
  });
  handlers.emplace_back([&updater, &tasks](host::Call& call) {
    return host::handle_update_command(updater, tasks, call);
  });
  handlers.emplace_back(
      [&state, &tasks](host::Call& call) { return commands::handle_invoke(state, tasks, call); });
  return handlers;
}

void fail_startup(std::string_view message) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(kStartupFailureStatus);
}

// The new thread gets a borrowed pointer to the step, which stays valid because the join below
// waits for the thread before returning.
std::expected<void, std::string> run_on_deep_stack(const std::function<void()>& step) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        (*static_cast<const std::function<void()>*>(data))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&step));
  pthread_attr_destroy(&attributes);
  // pthread_create returns the error number instead of setting errno, so that value goes to
  // strerror. The step has not run in this case.
  if (created != 0) {
    return std::unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
  }
  pthread_join(thread, nullptr);
  return {};
}

namespace {

std::string working_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

// The link rule, for the launcher's own command line and for each later launch's.
void apply_link_rule(host::WindowHost& window, std::span<const std::string> arguments,
                     const RunHooks& hooks) {
  const auto link = host::link_from_command_line(arguments);
  if (!link) return;
  // The payload is an array holding the one link, and the hook sees it before the window does.
  const host::Json payload = host::Json::array({*link});
  if (hooks.on_event) hooks.on_event("deep-link://new-url", payload);
  window.emit("deep-link://new-url", payload);
}

}  // namespace

void run(int argc, char** argv, const RunHooks& hooks) {
  // A write past a file-size limit fails with its I/O error instead of ending the launcher.
  std::signal(SIGXFSZ, SIG_IGN);
  host::remember_command_line(argc, argv);
  (void)commands::command_bindings();

  auto state = make_app_state();
  if (!state) fail_startup(state.error());

  host::WindowHostOptions options;
  // The step fills options on the other thread without a lock, as this thread is blocked in the
  // join meanwhile.
  auto loaded = run_on_deep_stack([&options] {
    options.assets = host::page_assets();
    options.window = host::kMainWindow;
  });
  if (!loaded) fail_startup(loaded.error());

  constexpr std::string_view kHostFailure = "error while running the Kavro Launcher: ";
  // A folder of the launcher home stands in when another user took the shared folder's name.
  std::error_code ignored;
  auto socket = host::instance_socket_path(
      host::application_id(),
      std::filesystem::absolute((*state)->game_store.home(), ignored) / ".instance");
  if (!socket) fail_startup(std::string(kHostFailure) + socket.error());
  // Claimed before the pool, updater and window exist, so a second launch has none of them to take
  // down.
  auto claim = host::SingleInstance::claim(*socket, host::command_line(), working_folder());
  if (!claim) fail_startup(std::string(kHostFailure) + claim.error());
  if (std::holds_alternative<host::HandedOver>(*claim)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  auto instance = std::move(std::get<std::unique_ptr<host::SingleInstance>>(*claim));

  host::WorkerPool tasks;
  host::UpdaterSettings update_settings = built_in_update_settings();
  // The hook has to run before the settings are moved into the updater.
  if (hooks.update_settings) hooks.update_settings(update_settings);
  host::Updater updater(std::move(update_settings));
  options.observer = hooks.on_call;
  options.handlers = page_handlers(**state, tasks, updater);
  auto window = host::WindowHost::create(std::move(options));
  if (!window) fail_startup(std::string(kHostFailure) + window.error());
  host::WindowHost& main_window = **window;

  // For a later launch the window is presented even when the arguments hold no link. The callback
  // keeps references to the window and the hooks, so both must outlive the instance.
  instance->attach([&main_window, &hooks](std::vector<std::string> arguments, std::string) {
    main_window.present();
    apply_link_rule(main_window, arguments, hooks);
  });
  // This launch's own link takes the same path, once the window exists but before its loop starts.
  apply_link_rule(main_window, host::command_line(), hooks);
  // Blocks until the window closes; the instance is then dropped while the window its callback
  // refers to still exists.
  main_window.run();
  // Nothing to tidy: an install still running is cut off and its journal recovers it later.
  instance.reset();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kavro::app
