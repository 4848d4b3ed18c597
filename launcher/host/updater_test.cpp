#include "launcher/host/updater.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/json_record.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho 0.1.3\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho 0.2.0\n";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// What a program prints when run.
std::string run(const fs::path& program) {
  std::string out;
  FILE* pipe = ::popen(program.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void sh(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// A key pair made by minisign itself, without a password.
struct MinisignPair {
  fs::path secret;
  std::string public_base64;  // the public-key file, as the updater's setting takes it

  static MinisignPair make(const fs::path& folder, const std::string& name) {
    MinisignPair pair{.secret = folder / (name + ".key"), .public_base64 = {}};
    const fs::path pub = folder / (name + ".pub");
    sh("minisign -G -W -p " + pub.string() + " -s " + pair.secret.string());
    pair.public_base64 = base64(slurp(pub));
    return pair;
  }

  // The signature file minisign writes for `file`.
  std::string sign(const fs::path& file, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    sh(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + secret.string() + " -m " +
       file.string() + " -x " + sig.string() + " -t 'kavro-launcher 0.2.0'");
    return slurp(sig);
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    keys_ = MinisignPair::make(work_.path(), "trusted");
    target_ = install_.path() / "kavro-launcher";
    ASSERT_TRUE(write_file(target_, kOldProgram));
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    package_ = work_.path() / "package";
    ASSERT_TRUE(write_file(package_, kNewProgram));
  }

  UpdaterSettings settings() const {
    return {.endpoint = server_.url("/"), .public_key = keys_.public_base64, .target = target_};
  }

  std::string feed_path() const { return "/launcher/linux-" + machine_arch() + "/0.1.3"; }

  std::string feed(std::string_view version, const std::string& signature,
                   std::string_view url_path = "/package") const {
    return json::Value{{"version", version},
                       {"url", server_.url(url_path)},
                       {"signature", base64(signature)},
                       {"notes", "Faster installs"},
                       {"pub_date", "2026-12-01T10:00:00Z"}}
        .dump();
  }

  void expect_untouched() const {
    EXPECT_EQ(slurp(target_), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_.path()), fs::directory_iterator()), 1)
        << "a temporary file was left beside the program";
  }

  testing::TempFolder work_;
  testing::TempFolder install_;
  testing::LoopbackServer server_;
  MinisignPair keys_;
  fs::path target_;
  fs::path package_;
};

TEST_F(UpdaterTest, SignedUpdateIsOfferedInstalledAndRunsAsTheNewVersion) {
  server_.reply(feed_path(), {.body = feed("0.2.0", keys_.sign(package_))});
  server_.reply("/package", {.body = std::string(kNewProgram)});
  const Updater updater(settings());

  const auto found = updater.check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.version, "0.2.0");
  EXPECT_EQ(update.current_version, "0.1.3");
  EXPECT_EQ(update.notes, "Faster installs");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");

  const auto installed = updater.download_and_install(update);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(run(target_), "0.2.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(install_.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, LinkedProgramIsReplacedThroughTheLink) {
  const fs::path link = work_.path() / "launcher-link";
  fs::create_symlink(target_, link);
  server_.reply(feed_path(), {.body = feed("0.2.0", keys_.sign(package_))});
  server_.reply("/package", {.body = std::string(kNewProgram)});
  UpdaterSettings s = settings();
  s.target = link;
  const Updater updater(s);
  const auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(updater.download_and_install(**found));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(run(target_), "0.2.0\n");
}

enum class Outcome { kNoUpdate, kCheckFails, kInstallFails };
enum class Signer { kTrusted, kOtherKey, kLegacy };

struct BadFeedCase {
  std::string name;
  Outcome outcome;
  std::string message;  // part of the failure text
  std::string version = "0.2.0";
  Signer signer = Signer::kTrusted;
  int status = 200;
  std::optional<std::string> raw_body{};  // the feed's body as it stands
  std::string served_package = std::string(kNewProgram);
  bool edit_trusted_comment = false;
  std::uint64_t cap = kMaxPackageSize;
  std::string url_path = "/package";
};

void PrintTo(const BadFeedCase& c, std::ostream* os) {
  *os << c.name;
}

class BadFeedTest : public UpdaterTest, public ::testing::WithParamInterface<BadFeedCase> {};

TEST_P(BadFeedTest, LeavesTheProgramAsItWas) {
  const BadFeedCase& c = GetParam();
  std::string signature;
  if (c.signer == Signer::kOtherKey) {
    signature = MinisignPair::make(work_.path(), "other").sign(package_);
  } else {
    signature = keys_.sign(package_, c.signer == Signer::kLegacy);
  }
  if (c.edit_trusted_comment) {
    const std::size_t at = signature.find("kavro-launcher 0.2.0");
    ASSERT_NE(at, std::string::npos);
    signature.replace(at, 20, "kavro-launcher 9.9.9");
  }
  std::string body = c.raw_body.value_or(feed(c.version, signature, c.url_path));
  if (c.url_path.starts_with("http")) {
    body =
        json::Value{{"version", c.version}, {"url", c.url_path}, {"signature", base64(signature)}}
            .dump();
  }
  server_.reply(feed_path(), {.status = c.status, .body = body});
  server_.reply("/package", {.body = c.served_package});
  UpdaterSettings s = settings();
  s.max_package_size = c.cap;
  const Updater updater(s);

  const auto found = updater.check();
  switch (c.outcome) {
    case Outcome::kNoUpdate:
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_FALSE(found->has_value());
      break;
    case Outcome::kCheckFails:
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().message, HasSubstr(c.message));
      break;
    case Outcome::kInstallFails: {
      ASSERT_TRUE(found) << found.error().message;
      ASSERT_TRUE(found->has_value());
      const auto installed = updater.download_and_install(**found);
      ASSERT_FALSE(installed);
      EXPECT_THAT(installed.error().message, HasSubstr(c.message));
      break;
    }
  }
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFeedTest,
    ::testing::Values(BadFeedCase{.name = "TamperedPackage",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "does not match the package",
                                  .served_package = "#!/bin/sh\necho evil\n"},
                      BadFeedCase{.name = "OtherKey",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "signed by another key",
                                  .signer = Signer::kOtherKey},
                      BadFeedCase{.name = "LegacySignature",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "legacy unhashed form",
                                  .signer = Signer::kLegacy},
                      BadFeedCase{.name = "EditedTrustedComment",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "trusted comment",
                                  .edit_trusted_comment = true},
                      BadFeedCase{.name = "PackageOverTheCap",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "larger than the limit of 8 bytes",
                                  .cap = 8},
                      BadFeedCase{.name = "DownloadNotFound",
                                  .outcome = Outcome::kInstallFails,
                                  .message = "the update download answered 404",
                                  .url_path = "/missing"},
                      BadFeedCase{.name = "SameVersion",
                                  .outcome = Outcome::kNoUpdate,
                                  .message = "",
                                  .version = "0.1.3"},
                      BadFeedCase{.name = "LowerVersion",
                                  .outcome = Outcome::kNoUpdate,
                                  .message = "",
                                  .version = "0.1.2"},
                      BadFeedCase{.name = "PreReleaseOfTheRunningVersion",
                                  .outcome = Outcome::kNoUpdate,
                                  .message = "",
                                  .version = "0.1.3-rc.1"},
                      BadFeedCase{.name = "NoContent",
                                  .outcome = Outcome::kNoUpdate,
                                  .message = "",
                                  .status = 204,
                                  .raw_body = ""},
                      BadFeedCase{.name = "ServerError",
                                  .outcome = Outcome::kCheckFails,
                                  .message = "the update feed answered 500",
                                  .status = 500,
                                  .raw_body = "oops"},
                      BadFeedCase{.name = "MalformedJson",
                                  .outcome = Outcome::kCheckFails,
                                  .message = "the update feed's answer is not valid",
                                  .raw_body = "{\"version\": \"0.2.0\", "},
                      BadFeedCase{
                          .name = "MissingSignature",
                          .outcome = Outcome::kCheckFails,
                          .message = "missing field `signature`",
                          .raw_body = R"({"version":"0.2.0","url":"https://example.com/p"})"},
                      BadFeedCase{.name = "VersionNotSemantic",
                                  .outcome = Outcome::kCheckFails,
                                  .message = "is not a semantic version",
                                  .version = "0.2"},
                      BadFeedCase{.name = "PlainHttpElsewhere",
                                  .outcome = Outcome::kCheckFails,
                                  .message = "neither https nor on this machine",
                                  .url_path = "http://example.com/package"}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, UnreachableFeedIsAFailure) {
  UpdaterSettings s = settings();
  s.endpoint = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  const auto found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, HasSubstr("could not reach the update feed"));
}

TEST_F(UpdaterTest, FeedAddressMustBeHttpsOrLocal) {
  UpdaterSettings s = settings();
  s.endpoint = "http://updates.example.com";
  const auto found = Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, HasSubstr("neither https nor on this machine"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, FeedPathNamesPlatformArchAndVersion) {
  server_.reply(feed_path(), {.status = 204});
  UpdaterSettings s = settings();
  s.endpoint = server_.url("/");  // the trailing slash does not double
  const auto found = Updater(s).check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, feed_path());
  EXPECT_EQ(server_.requests()[0].header("user-agent"), "KavroLauncher/0.1.3");
}

TEST(MinisignKeyTest, ReadsTheKeyFileOrItsKeyLineAndRefusesJunk) {
  testing::TempFolder folder;
  const auto pair = MinisignPair::make(folder.path(), "k");
  EXPECT_EQ(pair.public_base64.size(), 152u);
  const auto key = read_minisign_key(pair.public_base64);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->key_id.size(), 8u);
  EXPECT_EQ(key->key.size(), 32u);

  const std::string file = slurp(folder.path() / "k.pub");
  const std::string line = file.substr(file.find('\n') + 1, 56);
  const auto from_line = read_minisign_key(line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key, key->key);

  for (const std::string& junk :
       std::vector<std::string>{"", "not base64!", "aGVsbG8=", base64("untrusted comment: x\n")}) {
    EXPECT_FALSE(read_minisign_key(junk)) << junk;
  }
}

TEST(CompareVersionsTest, FollowsSemanticVersionPrecedence) {
  struct Case {
    std::string_view a, b;
    std::optional<int> order;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.2.0", "0.1.3", 1},
           {"0.1.10", "0.1.9", 1},
           {"1.0.0", "1.0.0", 0},
           {"1.0.0+build.7", "1.0.0", 0},
           {"1.0.0-rc.1", "1.0.0", -1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
           {"1.0.0-beta.11", "1.0.0-beta.2", 1},
           {"1.0", "1.0.0", std::nullopt},
           {"01.0.0", "1.0.0", std::nullopt},
           {"v1.0.0", "1.0.0", std::nullopt},
           {"1.0.0-", "1.0.0", std::nullopt},
           {"1.0.0-01", "1.0.0", std::nullopt},
           {"99999999999999999999.0.0", "1.0.0", std::nullopt},
       }) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kavro::host
