// The install command end to end: the fixture broker serves the campaigns and a published build,
// the command runs through handle_invoke (or directly where a test must act in the middle of it).
#include "launcher/commands/install_commands.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/hash.h"
#include "launcher/commands/command_test_support.h"
#include "tests/support/build_publisher.h"
#include "tests/support/install_fixture.h"

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;
using kavro::test_support::Tree;
using test_support::BrokerTestState;
using test_support::invoke;

// Mixes a CRLF, two leading spaces and a final newline, so trimming or converting line ends
// anywhere between the broker and the kept copy would change the text and its hash, and the
// nda_copy checks would fail.
constexpr std::string_view kNda = "Tell no one.\r\n  Not even your cat.\n";
constexpr std::string_view kNotice = "We record how the game runs.";
// The seed the broker signs with when publishing, in hex. It must stay the same bytes as the 0x5a
// fill in SetUp, or the launcher would hold a public key that does not match the signatures.
constexpr std::string_view kSeedHex =
    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// camp-sky carries an NDA and a privacy notice, camp-plain neither, so between them they reach
// both the consent path and the path that skips it.
std::string campaigns() {
  const Json sky = {{"id", "camp-sky"},
                    {"name", "Sky Harbor"},
                    {"project_id", "proj-sky"},
                    {"branch", "main"},
                    {"nda", {{"text", kNda}, {"version", "3"}}},
                    {"privacy_notice", {{"text", kNotice}, {"version", "1"}}},
                    {"marks", {{"watermark", true}, {"tester_mark", true}, {"overlay", false}}},
                    {"codes", {"SKY-0001", "SKY-0002"}}};
  const Json plain = {{"id", "camp-plain"},
                      {"name", "Plain"},
                      {"project_id", "proj-plain"},
                      {"branch", "main"},
                      {"codes", {"PLAIN-0001", "PLAIN-0002"}}};
  return json::write_compact(Json{{"campaigns", {sky, plain}}});
}

// kib sizes Game.exe alone; the pak stays at 8 * 1024 = 8192 bytes. The default gives an exe of 32
// * 1024 = 32768 bytes, and FullDisk passes 512 to outgrow its disk.
Tree game_tree(std::size_t kib = 32) {
  return {{"Game.exe", kavro::test_support::seeded_bytes(1, kib * 1024, false)},
          {"Game_Data/level.pak", kavro::test_support::seeded_bytes(2, 8 * 1024, false)}};
}

// A fixture broker with both campaigns, each with a published build, and the studio's key
// trusted by the launcher.
class InstallCommand : public ::testing::Test {
 protected:
  // Derives the public key from the seed and stores it under the id "studio-key". A failed ASSERT
  // here keeps the test body from running, so the tests may rely on a working broker.
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    kavro::test_support::Ed25519Seed seed{};
    seed.fill(0x5a);
    t_.state().trusted_keys["studio-key"] = kavro::test_support::public_key_from_seed(seed);
  }

  // The source folder is named after the build id, so build-1 and build-2 of one campaign are
  // published from separate trees. The function returns void because ASSERT_TRUE requires it; a
  // failure ends this helper, not the calling test.
  void publish(std::string_view campaign, const Tree& tree, std::string build_id, int seq) {
    const fs::path source = sources_.path() / build_id;
    kavro::test_support::write_tree(source, tree);
    const auto published = t_.broker().control("publish", {{"campaign", campaign},
                                                           {"source", source.string()},
                                                           {"seed", kSeedHex},
                                                           {"build_id", build_id},
                                                           {"seq", seq},
                                                           {"chunk_size", 4096}});
    ASSERT_TRUE(published.has_value()) << published.error();
  }

  // Returns the whole answer, which the tests hand back unchanged as the install's outcome
  // argument. On a refused code the failure is noted and the error value is returned instead.
  Json redeem(std::string code) {
    const auto a = invoke(state(), "redeem_code", {{"code", std::move(code)}, {"ageOk", true}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  // Pass nullptr as nda_accept for "not accepted"; it travels as JSON null. A command error comes
  // back as an object with message and kind, not as a CmdError.
  test_support::Answer install(const Json& outcome, Json nda_accept, bool notice_shown) {
    return invoke(state(), "install_and_add_game",
                  {{"outcome", outcome}, {"ndaAccept", nda_accept}, {"noticeShown", notice_shown}});
  }

  // Directly, with a hook where the page's other calls can come in.
  [[nodiscard]] std::expected<InstallOutcome, CmdError> install_with(const Json& outcome,
                                                                     bool consent,
                                                                     const InstallStageHook& hook) {
    // The one consent flag stands for both the acceptance and the shown notice. The acceptance
    // names SKY-0001, so a caller passing true should have redeemed that code.
    const auto read = json::read_value<RedeemOutcome>(outcome);
    EXPECT_TRUE(read.has_value());
    return install_and_add_game(state(), *read,
                                consent ? std::optional(NdaAccept{"SKY-0001"}) : std::nullopt,
                                consent, hook);
  }

  int calls(std::string_view path) {
    // A path the broker was not asked for has no key, and operator[] on a const Json needs an
    // existing one, hence the contains test and the 0.
    const Json calls = t_.broker().state()["calls"];
    return calls.contains(path) ? calls[std::string(path)].get<int>() : 0;
  }

  AppState& state() { return t_.state(); }
  std::vector<records::Game> games() { return state().game_store.load(); }

  // Declared before t_ and so destroyed after it: the published source folders outlive the broker
  // that was pointed at them.
  kavro::test_support::TempFolder sources_;
  BrokerTestState t_{campaigns()};
};

// With no texts in the campaign, a null acceptance and an unshown notice are no obstacle, the
// broker gets neither consent call, and the game record holds null for both copies.
TEST_F(InstallCommand, CampaignWithoutTextsInstallsWithoutConsentCalls) {
  publish("camp-plain", game_tree(), "build-1", 1);
  const Json outcome = redeem("PLAIN-0001");
  const auto a = install(outcome, nullptr, false);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["game"]["installed_build_id"], "build-1");
  EXPECT_EQ(a.value["game"]["installed_seq"], 1);
  EXPECT_EQ(a.value["game"]["nda"], nullptr);
  EXPECT_EQ(a.value["game"]["privacy_notice"], nullptr);
  EXPECT_EQ(a.value["game"]["requires_nda"], false);
  EXPECT_GT(a.value["chunks_fetched"].get<int>(), 0);
  EXPECT_EQ(a.value["up_to_date"], false);
  EXPECT_EQ(calls("/v1/builds/nda-accept"), 0);
  EXPECT_EQ(calls("/v1/builds/privacy-notice-shown"), 0);

  const fs::path dir = a.value["game"]["install_dir"].get<std::string>();
  EXPECT_EQ(kavro::test_support::read_tree(dir).count("Game.exe"), 1u);
  EXPECT_TRUE(fs::exists(dir / "kavro-build.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kavro-ticket.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be 0600, so that the ticket
  // can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The command has returned, so its guard has released the registry entry and the progress answer
  // is null.
  EXPECT_EQ(invoke(state(), "install_progress", {{"campaignId", "camp-plain"}}).value, nullptr);
  // The game in the answer must equal the stored one, field for field; a record returned from
  // before the build was recorded would differ here.
  EXPECT_EQ(invoke(state(), "list_games").value, Json::array({a.value["game"]}));
}

TEST_F(InstallCommand, RefusedBeforeAnythingWithoutAcceptanceOrNotice) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  struct Case {
    Json nda_accept;
    bool notice_shown;
    std::string_view message;
  };
  // The first row lacks both consents and still gets the NDA message, which fixes the order: the
  // acceptance is checked before the notice.
  const Case cases[] = {
      {nullptr, false, kNdaNotAccepted},
      {nullptr, true, kNdaNotAccepted},
      {Json{{"code", "SKY-0001"}}, false, kNoticeNotShown},
  };
  for (const Case& c : cases) {
    const auto a = install(outcome, c.nda_accept, c.notice_shown);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json({{"message", c.message}, {"kind", nullptr}}));
  }
  // ndaAccept is left out as well, yet the error names noticeShown: a missing optional argument is
  // accepted, a missing bool is not. This error is a plain string, without message and kind,
  // because the arguments fail before the command runs.
  const auto missing = invoke(state(), "install_and_add_game", {{"outcome", outcome}});
  EXPECT_EQ(missing.value,
            "invalid args `noticeShown` for command `install_and_add_game`: command "
            "install_and_add_game missing required key noticeShown");
  // After all four refused calls nothing is stored and the broker has heard of no consent, so the
  // checks come before any lasting step.
  EXPECT_TRUE(games().empty());
  EXPECT_EQ(calls("/v1/builds/privacy-notice-shown"), 0);
  EXPECT_EQ(calls("/v1/builds/nda-accept"), 0);
}

TEST_F(InstallCommand, ConsentRecordedKeptAndUpdatedInPlace) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  const auto first = install(outcome, {{"code", "SKY-0001"}}, true);
  ASSERT_TRUE(first.ok) << first.value.dump();
  const Json& game = first.value["game"];
  EXPECT_EQ(game["requires_nda"], true);
  EXPECT_EQ(game["nda"]["version"], "3");
  EXPECT_EQ(game["privacy_notice"]["sha256"], sha256_hex(kNotice));

  // What the broker recorded is the hash of the exact words this PC kept.
  const Json ticket = t_.broker().state()["tickets"][outcome["redemption"]["upload_token"]];
  EXPECT_EQ(ticket["nda_accepted"], Json::array({sha256_hex(kNda)}));
  EXPECT_EQ(ticket["notices_shown"], Json::array({sha256_hex(kNotice)}));
  const auto copy = invoke(state(), "nda_copy", {{"id", game["id"]}});
  EXPECT_EQ(copy.value["text"], kNda);
  EXPECT_EQ(copy.value["sha256"], sha256_hex(kNda));

  // The same campaign again, nothing new: the broker answers "recorded": false, the entry and
  // folder are reused, nothing is fetched.
  const auto again = install(outcome, {{"code", "SKY-0001"}}, true);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["game"]["id"], game["id"]);
  EXPECT_EQ(again.value["game"]["install_dir"], game["install_dir"]);
  EXPECT_EQ(again.value["up_to_date"], true);
  EXPECT_EQ(again.value["chunks_fetched"], 0);
  EXPECT_EQ(again.value["bytes_fetched"], 0);
  EXPECT_EQ(games().size(), 1u);

  // A new build of it updates the same folder.
  Tree next = game_tree();
  // Seed 3 replaces seed 2 at the same 8 KiB, so the two paks differ in content but not in size;
  // an update that compared sizes would leave the old file in place.
  next["Game_Data/level.pak"] = kavro::test_support::seeded_bytes(3, 8 * 1024, false);
  publish("camp-sky", next, "build-2", 2);
  const auto updated = install(outcome, {{"code", "SKY-0001"}}, true);
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value["game"]["installed_build_id"], "build-2");
  EXPECT_EQ(updated.value["up_to_date"], false);
  const Tree installed = kavro::test_support::read_tree(game["install_dir"].get<std::string>());
  // Goes through the published files instead of comparing whole trees, because the install folder
  // also holds the launcher's own JSON files. EXPECT_TRUE on == keeps a mismatch from printing
  // whole files.
  for (const auto& [path, bytes] : next) EXPECT_TRUE(installed.at(path) == bytes) << path;
}

TEST_F(InstallCommand, SecondInstallOfARunningCampaignIsRefused) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  // Slows the broker's object answers so that the first install is still running when the second
  // one is tried.
  ASSERT_TRUE(t_.broker().set_object_delay(50).has_value());
  test_support::ThreadTasks tasks;
  auto first = test_support::start(
      state(), tasks, "install_and_add_game",
      {{"outcome", outcome}, {"ndaAccept", {{"code", "SKY-0001"}}}, {"noticeShown", true}});
  // Waits until the first install has its registry entry. The check of its answer count ends the
  // loop when that install finishes or fails before its entry is seen; without it the test could
  // spin forever.
  while (!state().installs->progress("camp-sky") && first->now().count == 0) {
    std::this_thread::yield();
  }
  const auto second = install(outcome, {{"code", "SKY-0001"}}, true);
  EXPECT_EQ(second.value, Json({{"message", kAlreadyDownloading}, {"kind", nullptr}}));
  const auto done = first->wait();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["game"]["installed_build_id"], "build-1");
  // One call each, both from the first install: the second is turned away at the registry before
  // it reaches the broker.
  EXPECT_EQ(calls("/v1/builds/privacy-notice-shown"), 1);
  EXPECT_EQ(calls("/v1/builds/nda-accept"), 1);
}

TEST_F(InstallCommand, ChangedNoticeIsRefusedWithNothingAdded) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  // The words change between redeem and install, so the outcome still carries version 1 of the
  // notice while the broker now expects version 2.
  ASSERT_TRUE(t_.broker()
                  .control("texts", {{"campaign", "camp-sky"},
                                     {"privacy_notice", {{"text", "New words"}, {"version", "2"}}}})
                  .has_value());
  const auto a = install(outcome, {{"code", "SKY-0001"}}, true);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "notice_changed");
  EXPECT_NE(a.value["message"].get<std::string>().find(" answered 409 "), std::string::npos);
  EXPECT_TRUE(games().empty());
  // The notice is reported before the acceptance, and its refusal with 409 ends the install, so
  // the acceptance is not sent.
  EXPECT_EQ(calls("/v1/builds/nda-accept"), 0);
  EXPECT_FALSE(state().installs->progress("camp-sky").has_value());
}

TEST_F(InstallCommand, CancelDuringConsentAddsTheGameThenStops) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  // The hook runs inside install_and_add_game, so the cancel lands at an exact point without a
  // second thread. Its true answer shows that the registry entry already exists at this stage.
  const auto result = install_with(outcome, true, [&](InstallStage stage) {
    if (stage != InstallStage::kConsentRecorded) return;
    EXPECT_EQ(invoke(state(), "cancel_install", {{"campaignId", "camp-sky"}}).value, true);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CmdErrorKind::kCancelled);
  // The consent is already on the broker's record, so the game and both copies are kept in spite
  // of the cancel; only the build is absent.
  const auto listed = games();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].nda && listed[0].privacy_notice);
  EXPECT_FALSE(listed[0].installed_build_id.has_value());
  EXPECT_FALSE(state().installs->progress("camp-sky").has_value());
}

TEST_F(InstallCommand, CancelAfterTheCommitIsStillRecorded) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  // At kEngineDone the entry is still registered, so the cancel is answered with true, but the
  // committed build is recorded all the same, both in the result and in the store.
  const auto result = install_with(outcome, true, [&](InstallStage stage) {
    if (stage != InstallStage::kEngineDone) return;
    EXPECT_EQ(invoke(state(), "cancel_install", {{"campaignId", "camp-sky"}}).value, true);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->game.installed_build_id, "build-1");
  EXPECT_EQ(games()[0].installed_build_id, "build-1");
}

TEST_F(InstallCommand, GameRemovedWhileItInstalled) {
  publish("camp-sky", game_tree(), "build-1", 1);
  const Json outcome = redeem("SKY-0001");
  const auto result = install_with(outcome, true, [&](InstallStage stage) {
    if (stage != InstallStage::kEngineDone) return;
    const Json id = games()[0].id;
    // deleteFiles is false, so the store forgets the game while its files stay. The install then
    // finds no record to update and reports that instead of success.
    EXPECT_TRUE(invoke(state(), "remove_game", {{"id", id}, {"deleteFiles", false}}).ok);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), from_message(std::string(kGameGoneAfterInstall)));
  EXPECT_FALSE(state().installs->progress("camp-sky").has_value());
}

TEST_F(InstallCommand, ClosedCampaignLeavesTheGameWithoutABuild) {
  publish("camp-plain", game_tree(), "build-1", 1);
  const Json outcome = redeem("PLAIN-0001");
  // Closing after the redeem lets the outcome stay valid while the build is refused. The game is
  // added before that refusal, so it remains listed without a build id.
  ASSERT_TRUE(t_.broker().close_campaign("camp-plain").has_value());
  const auto a = install(outcome, nullptr, false);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "campaign_stopped") << a.value.dump();
  const auto listed = games();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].installed_build_id.has_value());
}

TEST_F(InstallCommand, TicketThatCannotBeWritten) {
  publish("camp-plain", game_tree(), "build-1", 1);
  const Json outcome = redeem("PLAIN-0001");
  // Adding the game first makes its install folder known before the install, which then finds this
  // entry by campaign instead of adding another.
  const auto game = state().game_store.add_game("Plain", "camp-plain", "proj-plain", "main", false);
  ASSERT_TRUE(game.has_value());
  // A directory at the ticket's path makes writing the file fail even for root, which a permission
  // change would not.
  fs::create_directories(game->install_dir / "kavro-ticket.json");
  const auto a = install(outcome, nullptr, false);
  EXPECT_FALSE(a.ok);
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // text depends on the system error.
  EXPECT_EQ(a.value["message"].get<std::string>().rfind("writing kavro-ticket.json: ", 0), 0u)
      << a.value.dump();
  EXPECT_EQ(a.value["kind"], nullptr);
  // The build itself is committed and recorded.
  EXPECT_EQ(games()[0].installed_build_id, "build-1");
}

// A small tmpfs over the launcher home; needs the right to mount, else the test is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    // The 96 KiB limit is far below the 512 KiB exe. errno is read right after the call, before
    // anything else can change it, and means something only when the mount failed.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=96k") == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open; a
    // plain unmount would fail as busy.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(InstallCommand, FullDisk) {
  // A local of the test body, so it is unmounted before the fixture's members are destroyed and
  // their cleanup sees the real home again.
  SmallDisk disk(t_.test().home());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (errno " << disk.error() << ")";
  publish("camp-plain", game_tree(512), "build-1", 1);
  const Json outcome = redeem("PLAIN-0001");
  const auto a = install(outcome, nullptr, false);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "disk_full") << a.value.dump();
}

TEST(InstallCommandTexts, UserAgentAndTicketError) {
  // KAVRO_VERSION must be a string literal, since it is joined to the prefix at compile time.
  EXPECT_EQ(user_agent(), "KavroLauncher/" KAVRO_VERSION);
  EXPECT_EQ(ticket_write_error(IoError::from_errno(EACCES)),
            from_message("writing kavro-ticket.json: " + IoError::from_errno(EACCES).text()));
}

}  // namespace
}  // namespace kavro::commands
