// One whole campaign through the launcher's broker client and the install engine, against the
// fixture broker: lookup, redemption, consent, then the build from its release to the last chunk
// through HttpBuildSource, with pre-signed URLs that expire while the download runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/hash.h"
#include "core/install/install.h"
#include "launcher/broker/campaign_directory.h"
#include "launcher/broker/code_calls.h"
#include "launcher/broker/http_build_source.h"
#include "tests/support/build_publisher.h"
#include "tests/support/fixture_broker.h"
#include "tests/support/install_fixture.h"
#include "tests/support/temp_folder.h"

namespace kavro::broker {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test_support::Tree;
using ::testing::IsEmpty;

constexpr std::string_view kNotice = "We record how the game runs on your PC.";
constexpr std::string_view kNda = "Tell no one what you see.";
constexpr std::size_t kChunkSize = 4096;

// Fourteen distinct chunks: fewer than the sixteen fresh URLs one download may ask for, so the
// run survives even when every URL of the batch expires before its fetch.
Tree game() {
  return {{"Game.exe", test_support::seeded_bytes(1, 8 * kChunkSize, false)},
          {"data/level.pak", test_support::seeded_bytes(2, 6 * kChunkSize, false)}};
}

std::string campaigns() {
  const Value campaign = {{"id", "camp-sky"},
                          {"name", "Sky Harbor"},
                          {"project_id", "proj"},
                          {"branch", "main"},
                          {"nda", {{"text", kNda}, {"version", "3"}}},
                          {"privacy_notice", {{"text", kNotice}, {"version", "1"}}},
                          {"codes", {"SKY-0001"}}};
  return json::write_compact(Value{{"campaigns", {campaign}}});
}

TEST(HttpBuildSourceInstall, WholeCampaignWithUrlsThatExpireDuringTheDownload) {
  test_support::TempFolder tmp;
  const Tree tree = game();
  test_support::write_tree(tmp.path() / "source", tree);
  test_support::PublishOptions publish;
  publish.source_dir = tmp.path() / "source";
  publish.store_dir = tmp.path() / "store";
  publish.chunk_size = kChunkSize;
  publish.seed.fill(0x5a);
  const auto published = test_support::publish_build(publish);
  ASSERT_TRUE(published) << published.error();
  ASSERT_EQ(published->manifest.chunks.size(), 14u);

  auto started = test_support::FixtureBroker::start(
      {.campaigns_json = campaigns(), .store_dir = publish.store_dir});
  ASSERT_TRUE(started) << started.error();
  test_support::FixtureBroker& fixture = **started;
  const std::string base = fixture.base_url() + "/";  // a configured trailing slash

  const s3::HttpClient code_client = new_broker_client();
  const auto preview = nda_lookup(code_client, base, "SKY-0001");
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_TRUE(preview->privacy_notice);
  const auto redemption =
      redeem(code_client, base, "SKY-0001", "01JD0000000000000000000000", std::nullopt, true);
  ASSERT_TRUE(redemption) << redemption.error().message;
  const std::string& ticket = redemption->upload_token;

  install::TrustedKeys keys;
  keys["studio-key"] = test_support::public_key_from_seed(publish.seed);
  const fs::path game_dir = tmp.path() / "games" / "sky";
  fs::create_directories(game_dir);
  const auto run = [&] {
    const s3::HttpClient http = new_broker_client();
    HttpBuildSource source(base, ticket, http);
    const install::InstallRequest request =
        build_install_request(game_dir, "proj", "main", keys, http);
    return install::install(request, source, install::new_cancel_flag(),
                            [](const install::Progress&) {});
  };

  // The broker serves no build before the notice is on record, in words the commands look for.
  const auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, install::InstallError::Kind::kSource);
  EXPECT_NE(refused.error().text.find("privacy_notice_not_shown"), std::string::npos)
      << refused.error().text;

  const s3::HttpClient consent = new_broker_client();
  ASSERT_TRUE(post_notice_shown(consent, base, ticket, sha256_hex(kNotice)));
  ASSERT_TRUE(post_build_nda_accept(consent, base, ticket, sha256_hex(kNda)));

  // The manifest URL and the batch of fourteen chunk URLs live 400 ms; each object takes 600 ms
  // to answer. The first eight chunks are fetched at once; the other six wait for a worker
  // until after their URLs expired, are refused with 403 and get fresh URLs.
  ASSERT_TRUE(fixture.set_url_lifetime(400, 15));
  ASSERT_TRUE(fixture.set_object_delay(600));
  const auto report = run();
  ASSERT_TRUE(report) << install::install_error_message(report.error());
  EXPECT_EQ(report->build_id, published->release.build_id);
  EXPECT_EQ(report->chunks_fetched, 14u);
  EXPECT_THAT(test_support::tree_differences(test_support::read_tree(game_dir), tree), IsEmpty());

  const Value objects = fixture.state()["objects"];
  std::size_t refreshed = 0;
  for (const auto& chunk : published->manifest.chunks) {
    const Value& count = objects["chunks/" + chunk.hash];
    EXPECT_EQ(count["served"], 1) << chunk.hash;
    if (count["requests"] == 2) ++refreshed;
  }
  EXPECT_GE(refreshed, 6u);
  EXPECT_EQ(objects["manifests/" + published->release.manifest_hash]["served"], 1);

  // A campaign closed by the studio stops the next run in words the commands look for.
  ASSERT_TRUE(fixture.set_object_delay(0));
  ASSERT_TRUE(fixture.close_campaign("camp-sky"));
  const auto closed = run();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text.find("campaign_closed"), std::string::npos) << closed.error().text;
}

}  // namespace
}  // namespace kavro::broker
