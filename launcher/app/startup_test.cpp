/*
 * Tests the launcher's start-up in two ways. The first tests call it in-process: they feed
 * make_app_state and its helpers a fake environment, then run the page's command handlers against
 * the resulting state. The later ones start the built launcher and devhost as child processes and
 * judge them by exit status, error output and HTTP answers. The devhost tests share a fixture that
 * starts the program, learns its port and path from the first line it prints, and stops it with a
 * signal afterwards. Temporary folders and loopback addresses keep the runs away from a real
 * profile or broker.
 */
#include "launcher/app/startup.h"

#include <sodium.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/common/file_io.h"
#include "core/common/sodium_ready.h"
#include "launcher/host/settings.h"
#include "launcher/host/test_reply.h"
#include "launcher/host/updater.h"
#include "launcher/host/worker_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// Captures the value by copy, so the returned lookup doesn't depend on the caller's argument. A
// nullopt argument models an unset variable, which the table below keeps apart from one set to the
// empty string. Every other name reads as unset.
records::EnvLookup env_with(std::optional<std::string> broker_url) {
  return [broker_url](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kBrokerUrlVariable) return broker_url;
    return std::nullopt;
  };
}

TEST(BrokerUrl, EnvironmentVariableTable) {
  const std::string fallback(host::default_broker_url());
  const struct {
    std::optional<std::string> value;
    std::string used;
  } kCases[] = {
      {std::nullopt, fallback},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://127.1:8787/api/", "http://127.1:8787/api/"},  // kept as given, not normalised
      {"HTTPS://BROKER.Example.COM/v1", "HTTPS://BROKER.Example.COM/v1"},
      {"HTTP://LOCALHOST:1", "HTTP://LOCALHOST:1"},
      {"http://broker.example.com", fallback},
      {"http://127.0.0.2:8787", fallback},
      {"ftp://localhost/", fallback},
      {"localhost:8787", fallback},
      {"", fallback},
      {"http://[0000:0000:0000:0000:0000:0000:0000:0001]:8787/",
       "http://[0000:0000:0000:0000:0000:0000:0000:0001]:8787/"},
      {"http://0x7f.1:9/", "http://0x7f.1:9/"},
      {"https://\xff.example/", fallback},  // not Unicode
  };
  for (const auto& c : kCases) {
    // The label needs value_or because the unset row holds no string to print.
    EXPECT_EQ(resolve_broker_url(env_with(c.value)), c.used) << c.value.value_or("(unset)");
  }
}

TEST(TrustedKeys, OnlyCurvePointsAreAdded) {
  // libsodium has to be initialised before the key generation below draws random bytes.
  ASSERT_TRUE(sodium_ready());
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  commands::TrustedKeys keys;
  ASSERT_TRUE(add_trusted_key(keys, "k1", public_key).has_value());
  EXPECT_EQ(keys.at("k1"), public_key);

  // y = 2 has no x on the curve; it cannot decompress.
  std::array<std::uint8_t, 32> not_a_point{};
  // Ed25519 stores y in little-endian order, so a first byte of 2 followed by zeros encodes y = 2
  // with the sign bit of x clear.
  not_a_point[0] = 2;
  auto refused = add_trusted_key(keys, "k2", not_a_point);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("bad public key: ")) << refused.error();
  // A refusal must also leave the map as it was; an entry stored before the check would show up
  // here.
  EXPECT_FALSE(keys.contains("k2"));

  // The same id again replaces the key.
  std::array<std::uint8_t, 32> other{};
  // The secret half is overwritten without harm, since nothing in this test signs; only the new
  // public key matters.
  crypto_sign_keypair(other.data(), secret_key.data());
  ASSERT_TRUE(add_trusted_key(keys, "k1", other).has_value());
  EXPECT_EQ(keys.at("k1"), other);
  EXPECT_EQ(keys.size(), 1u);
}

TEST(TrustedKeys, BuiltInKeyIsAcceptedAndHexIsStrict) {
  auto built_in = parse_key_hex(host::release_public_key_hex());
  ASSERT_TRUE(built_in.has_value());
  commands::TrustedKeys keys;
  EXPECT_TRUE(add_trusted_key(keys, host::kReleaseKeyId, *built_in).has_value());
  // Length and digits are tested apart: 63 characters is one short of the 64 that 32 bytes need,
  // while 62 plus "zz" has the right length but two characters that aren't hex.
  EXPECT_FALSE(parse_key_hex(std::string(63, 'a')).has_value());
  EXPECT_FALSE(parse_key_hex(std::string(62, 'a') + "zz").has_value());
  // The 62 zeros fill bytes 0 to 30, so the mixed-case pair "Ff" lands in the last byte, index 31.
  EXPECT_EQ((*parse_key_hex(std::string(62, '0') + "Ff"))[31], 0xff);
}

TEST(AppState, FieldsFromTheEnvironment) {
  kavro::test_support::TempFolder folder;
  const auto home = folder.path() / "home";
  const auto profile = folder.path() / "profile";
  const records::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const std::string_view key = name;
    if (key == "KAVRO_LAUNCHER_HOME") return home.string();
    if (key == "KAVRO_HOME") return profile.string();
    if (key == kBrokerUrlVariable) return "http://127.0.0.1:9/";
    return std::nullopt;
  };
  auto state = make_app_state(env);
  ASSERT_TRUE(state.has_value()) << state.error();
  // The two folders are treated differently: start-up creates the launcher's home at once, while
  // the profile path is only worked out.
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_FALSE(std::filesystem::exists(profile)) << "the profile folder is made only when used";
  EXPECT_EQ((*state)->broker_url, "http://127.0.0.1:9/");
  EXPECT_EQ((*state)->trusted_keys.size(), 1u);
  EXPECT_TRUE((*state)->trusted_keys.contains("release-production-2026-10"));
  ASSERT_NE((*state)->campaigns, nullptr);
  // The campaign directory must be built from the same resolved URL as the state's own field, or
  // lookups would go to another broker than the rest of the launcher.
  EXPECT_EQ((*state)->campaigns->base_url(), "http://127.0.0.1:9/");
  ASSERT_NE((*state)->installs, nullptr);
}

// The one list that the window and the devhost serve holds the self-update's commands beside
// the launcher's.
TEST(PageHandlers, TakeTheUpdaterCommandsAndTheLaunchersOwn) {
  kavro::test_support::TempFolder folder;
  const records::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KAVRO_LAUNCHER_HOME") return (folder.path() / "home").string();
    return std::nullopt;
  };
  auto state = make_app_state(env);
  ASSERT_TRUE(state.has_value()) << state.error();
  host::UpdaterSettings settings = built_in_update_settings();
  // Nothing listens on this port, so the update check fails quickly at the connection and the test
  // never asks the feed named in the built-in settings.
  settings.endpoint = "http://127.0.0.1:" + std::to_string(kavro::test_support::closed_port());
  host::Updater updater(settings);
  host::WorkerPool tasks;
  const auto handlers = page_handlers(**state, tasks, updater);

  // No check has found an update in this test, so handle 5 is unknown to all three commands that
  // take one. The last row shows that a name under the updater's prefix gets no special treatment:
  // without a handler it is rejected as not found.
  const struct {
    std::string name;
    host::Json arguments;
    std::string answer;  // its start
  } kCases[] = {
      {"host.updater.check", host::Json::object(), R"(reject "could not reach the update feed)"},
      {"host.updater.download", {{"rid", 5}}, R"(reject "no update with this handle)"},
      {"host.updater.install", {{"rid", 5}}, R"(reject "no update with this handle)"},
      {"host.updater.download_and_install", {{"rid", 5}}, R"(reject "no update with this handle)"},
      {"list_games", host::Json::object(), "resolve []"},
      {"host.updater.uninstall", host::Json::object(),
       R"(reject "Command host.updater.uninstall not found")"},
  };
  for (const auto& c : kCases) {
    // The reply object moves into the call, so this shared state is what the test keeps to see the
    // answer, which may be given on another thread.
    auto answers = std::make_shared<host::TestReply::State>();
    host::Call call{c.name, c.arguments, std::make_unique<host::TestReply>(answers)};
    host::dispatch_call(call, handlers);
    // Assigning an empty call destroys whatever the dispatched one still holds, so the answer
    // can't depend on this local variable staying alive.
    call = host::Call{};
    std::unique_lock lock(answers->mutex);
    // The predicate is tested before the first wait, so an answer given before the lock was taken
    // isn't missed. The lock is held again when the wait returns, which covers the read of the
    // answers below.
    ASSERT_TRUE(answers->answered.wait_for(lock, 20s, [&] { return !answers->answers.empty(); }))
        << c.name;
    EXPECT_TRUE(answers->answers[0].starts_with(c.answer)) << answers->answers[0];
  }
}

// Every build of the launcher carries its version where the self-update of an older one reads
// it, and is a program for this machine that an older launcher would take as its update.
TEST(Launcher, CarriesItsVersionMarker) {
  const auto program = read_file(KAVRO_LAUNCHER_PATH);
  ASSERT_TRUE(program);
  const auto markers = host::find_version_markers(*program);
  // Exactly one marker is required: with a second one in the binary, a reader couldn't tell which
  // version is the program's.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].version, KAVRO_VERSION);
  const auto running = host::running_elf_identity();
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(host::read_elf_identity(*program), *running);
  // "0.0.1" plays the older launcher that is offered this build as its update.
  EXPECT_TRUE(host::check_update_program(*program, KAVRO_VERSION, "0.0.1", *running));
}

TEST(Launcher, HomeThatCannotBeCreatedEndsWith101AndNoWindow) {
  kavro::test_support::TempFolder folder;
  const auto blocker = folder.path() / "file";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // child starts. As a regular file it can't have a "home" folder beneath it, so creating that
  // folder fails whatever the user's permissions.
  std::ofstream(blocker) << "x";
  // No display at all: the failure comes before any window is attempted.
  ChildProcess launcher({KAVRO_LAUNCHER_PATH},
                        {{"KAVRO_LAUNCHER_HOME", (blocker / "home").string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XDG_RUNTIME_DIR", folder.path().string()}});
  EXPECT_EQ(launcher.wait(20s), 101);
  const std::string error = launcher.error_output();
  EXPECT_TRUE(error.starts_with("open the launcher's local state folder: ")) << error;
  EXPECT_EQ(error.back(), '\n');
}

// The devhost over a fresh launcher home, as browser tests use it.
class DevHostProgram : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // The prefix comes before the devhost's own path, so a derived fixture can run it through a
  // wrapper program. Port 0 lets the system pick a free port, so parallel runs don't collide.
  void start(std::vector<std::string> prefix) {
    prefix.insert(prefix.end(), {KAVRO_DEVHOST_PATH, "--port", "0", "--trusted-key",
                                 "test-key=" + std::string(host::release_public_key_hex())});
    devhost_ = std::make_unique<ChildProcess>(
        prefix, std::map<std::string, std::optional<std::string>>{
                    {"KAVRO_LAUNCHER_HOME", (folder_.path() / "home").string()},
                    {"KAVRO_HOME", (folder_.path() / "profile").string()},
                    {"KAVRO_LAUNCHER_BROKER_URL", "http://127.0.0.1:9/"}});
    // Waiting for this line also holds the test back until the host has an address to announce.
    auto line = devhost_->first_line(20s);
    ASSERT_TRUE(line.has_value()) << devhost_->error_output();
    base_ = *line;
    ASSERT_TRUE(base_.starts_with("http://127.0.0.1:")) << base_;
    ASSERT_TRUE(base_.ends_with("/"));
    const auto slash = base_.find('/', 7);
    port_ = std::stoi(base_.substr(17, slash - 17));
    path_ = base_.substr(slash);
  }
  void TearDown() override {
    // The pointer is empty when a test has already stopped the host itself. Otherwise every test
    // also checks here that SIGTERM leads to status 0.
    if (devhost_) {
      devhost_->signal(SIGTERM);
      EXPECT_EQ(devhost_->wait(10s), 0);
    }
  }
  // The result is false when no HTTP answer came at all, so callers test it before reading a
  // status.
  httplib::Result invoke(const std::string& name, const std::string& body) {
    return httplib::Client("127.0.0.1", port_)
        .Post(path_ + "invoke/" + name, body, "application/json");
  }

  // Declared before the process, so it is destroyed after it and the folder outlives the child's
  // owner.
  kavro::test_support::TempFolder folder_;
  std::unique_ptr<ChildProcess> devhost_;
  std::string base_;
  int port_ = 0;
  std::string path_;
};

TEST_F(DevHostProgram, AnswersCommandsThroughTheLauncherStartUp) {
  const struct {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  } kCases[] = {
      {"list_games", "{}", 200, "[]"},
      {"list_games", "", 200, "[]"},
      {"Play", "{}", 400, R"("Command Play not found")"},
      {"remove_game", R"({"id":"x"})", 400,
       R"("invalid args `deleteFiles` for command `remove_game`: command remove_game missing required key deleteFiles")"},
      {"get_tester_profile", "{}", 200, "null"},
      {"host.window.minimize", R"({"label":"main"})", 200, "null"},
      // Given no feed, the test host has none: it never asks the built-in update host.
      {"host.updater.check", "{}", 200, "null"},
      {"host.updater.download", R"({"rid":1})", 400,
       R"("no update with this handle: look for an update again")"},
      {"host.updater.install", R"({"rid":1})", 400,
       R"("no update with this handle: look for an update again")"},
  };
  for (const auto& c : kCases) {
    auto res = invoke(c.name, c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.answer) << c.name;
  }
  httplib::Client http("127.0.0.1", port_);
  // Depends on the table above having run: of all its commands, only the window call is recorded,
  // and the updater's aren't.
  EXPECT_EQ(http.Get(path_ + "host-calls")->body,
            R"([{"name":"host.window.minimize","arguments":{"label":"main"}}])");
  auto page = http.Get(path_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Kavro Launcher</title>"), std::string::npos);
  // The same command without the path from the printed URL is unknown to the host, for GET and
  // POST alike.
  EXPECT_EQ(http.Get("/invoke/list_games")->status, 404);
  EXPECT_EQ(http.Post("/invoke/list_games", "{}", "application/json")->status, 404);
}

// Either stop signal ends the host with status 0, whichever of its threads the kernel picks.
TEST_F(DevHostProgram, InterruptStopsItCleanly) {
  devhost_->signal(SIGINT);
  EXPECT_EQ(devhost_->wait(10s), 0) << devhost_->error_output();
  // Dropping the process keeps TearDown from signalling one that has already ended.
  devhost_.reset();
}

// Under a file-size limit of 0 every write of games.json goes past it: the write fails and the
// command answers with its error, where the default action of SIGXFSZ would end the host.
class DevHostUnderFileSizeLimit : public DevHostProgram {
 protected:
  // prlimit sets the limit and then becomes the given command, so the devhost inherits it and
  // signals still reach it directly. The limit concerns files, not sockets, so HTTP answers still
  // get through.
  void SetUp() override { start({"/usr/bin/prlimit", "--fsize=0"}); }
};

TEST_F(DevHostUnderFileSizeLimit, WritePastTheLimitFailsInsteadOfEndingTheHost) {
  auto res =
      invoke("remove_game", R"({"id":"0123456789abcdef0123456789abcdef","deleteFiles":false})");
  ASSERT_TRUE(res) << "the host died: " << devhost_->error_output();
  auto after = invoke("list_games", "{}");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // A zero time-out only polls; nullopt means the process hasn't exited.
  EXPECT_TRUE(devhost_->wait(0ms) == std::nullopt);
}

}  // namespace
}  // namespace kavro::app
