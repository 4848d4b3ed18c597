/*
 * Runs HttpBuildSource against a loopback HTTP server and checks what its calls make of the
 * broker's answers and what they send. Each Broker is set up with one canned reply, hands out a
 * source and gets one call; the test then compares the result and, in some tests, the request the
 * server recorded. Release results are compared as text through shown(), URL and chunk results
 * directly. The last test needs no server: it checks how build_install_request fills its request.
 */
#include "launcher/broker/http_build_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/json_record.h"
#include "launcher/broker/code_calls.h"
#include "tests/support/loopback_server.h"

namespace kavro::broker {
namespace {

using kavro::test_support::LoopbackServer;
using kavro::test_support::RecordedRequest;
using kavro::test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Pairs = install::ChunkUrls;

// Nine keys without the surrounding braces, so that a case can put further keys before or after
// them. The values match those in release(), which lets one expected record serve the object form
// and the array form.
constexpr std::string_view kReleaseKeys =
    R"("schema":"kavro.build-release/v1","project_id":"p","branch":"main","build_id":"b7",)"
    R"("seq":7,"manifest_hash":"mh","kid":"k1","signature":"sig","signed_utc":"2026-12-01")";
// The same nine values by position. In the array form zip_hash is the tenth and last element, and
// the cases below accept an array that ends just before it.
constexpr std::string_view kReleaseArray =
    R"("kavro.build-release/v1","p","main","b7",7,"mh","k1","sig","2026-12-01")";

// The expected record for the two texts above. Only zip_hash varies, as the cases give it, set it
// to null or leave it out.
install::BuildRelease release(std::optional<std::string> zip_hash) {
  return install::BuildRelease{
      "kavro.build-release/v1", "p", "main", "b7", 7, "mh", "k1", "sig", "2026-12-01",
      std::move(zip_hash)};
}

// BuildRelease has no ==: compare what the engine would read.
std::string shown(const std::expected<install::BuildRelease, std::string>& r) {
  // No JSON text can start with "error: ", so a failure never compares equal to a release.
  return r ? json::to_compact(*r) : "error: " + r.error();
}

// A broker whose "/v1/builds/read" always gives the same answer.
struct Broker {
  // The reply is in place before a source can be made, so the first call already finds it.
  explicit Broker(Reply reply) { server.reply("/v1/builds/read", std::move(reply)); }
  HttpBuildSource source() {
    return HttpBuildSource(server.url("/"), "tk-123", new_broker_client());
  }
  LoopbackServer server;
};

TEST(LatestRelease, ReadsBothFormsAndReportsTheShape) {
  const std::string shape = "the broker's release wasn't the expected shape: ";
  struct Case {
    std::string_view name;
    std::string release;  // the JSON after "release":
    std::expected<install::BuildRelease, std::string> want;
  };
  // In the fmt format strings "{{" and "}}" stand for single braces: "{{{}}}" gives the keys
  // inside one pair of braces.
  const Case cases[] = {
      {"object", fmt::format(R"({{{},"zip_hash":"zh"}})", kReleaseKeys), release("zh")},
      {"object without zip_hash", fmt::format("{{{}}}", kReleaseKeys), release(std::nullopt)},
      {"zip_hash null, extra key", fmt::format(R"({{"x":[1],{},"zip_hash":null}})", kReleaseKeys),
       release(std::nullopt)},
      {"nine elements", fmt::format("[{}]", kReleaseArray), release(std::nullopt)},
      {"ten elements", fmt::format(R"([{},"zh"])", kReleaseArray), release("zh")},
      {"eleven elements", fmt::format(R"([{},"zh",1])", kReleaseArray),
       std::unexpected(shape + "invalid length 11, expected fewer elements in array")},
      {"eight elements", R"(["kavro.build-release/v1","p","main","b7",7,"mh","k1","sig"])",
       std::unexpected(shape + "invalid length 8, expected struct BuildRelease with 10 elements")},
      {"without kid",
       R"({"schema":"s","project_id":"p","branch":"b","build_id":"i","seq":1,)"
       R"("manifest_hash":"m","signature":"g","signed_utc":"u"})",
       std::unexpected(shape + "missing field `kid`")},
      {"a string", R"("release-7")",
       std::unexpected(shape +
                       R"(invalid type: string "release-7", expected struct BuildRelease)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is fixed when a Broker is made, so each case needs its own. The unrelated "other"
    // key in front checks that the release is found by name.
    Broker broker(Reply{.body = fmt::format(R"({{"other":1,"release":{}}})", c.release)});
    EXPECT_EQ(shown(broker.source().latest_release("p", "main")), shown(c.want));
  }
}

TEST(LatestRelease, RefusesABadSeqOrderedAsTheAnswerWroteIt) {
  // Four values that are no unsigned 64-bit integer: a negative one, a fraction, a quoted digit,
  // and 2^64, which is one more than the largest.
  for (const std::string_view seq : {"-1", "1.5", "\"7\"", "18446744073709551616"}) {
    SCOPED_TRACE(seq);
    std::string keys(kReleaseKeys);
    // The count of 7 is the length of the text "seq":7 with its quotes. The whole pair is replaced
    // where it stands, so the key order stays the same.
    keys.replace(keys.find("\"seq\":7"), 7, fmt::format("\"seq\":{}", seq));
    Broker broker(Reply{.body = fmt::format(R"({{"release":{{{}}}}})", keys)});
    auto r = broker.source().latest_release("p", "main");
    // Has to stop the test on a success, because error() may not be read from a result that holds
    // a value.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("the broker's release wasn't the expected shape: "));
    EXPECT_THAT(r.error(), HasSubstr("u64"));
  }
  // The first bad value in the answer's order is named; a missing key only after the walk.
  Broker broker(Reply{.body = R"({"release":{"signature":5,"seq":-1,"kid":"k"}})"});
  auto r = broker.source().latest_release("p", "main");
  ASSERT_FALSE(r);
  // The signature is a number where a text is wanted and comes before the bad seq, so its 5 is the
  // value named, and not the -1 or one of the missing keys.
  EXPECT_THAT(r.error(), HasSubstr("integer `5`"));
}

TEST(LatestRelease, NoLiveReleaseNamesProjectAndBranch) {
  // A null release, an object without the key and even an array all count as "nothing live", not
  // as an answer of the wrong shape.
  for (const std::string_view body : {R"({"release":null})", "{}", "[]"}) {
    SCOPED_TRACE(body);
    Broker broker(Reply{.body = std::string(body)});
    EXPECT_EQ(shown(broker.source().latest_release("proj", "beta")),
              "error: no release is live yet for proj/beta");
    const RecordedRequest request = broker.server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    // Project and branch are not in the body; here they only show up in the error text.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.header("authorization"), "Bearer tk-123");
  }
}

TEST(LatestRelease, PassesRequestFailuresOnUnchanged) {
  Broker broker(Reply{.status = 403, .body = R"({"error":"campaign_closed"})"});
  // The status and the body have to stay in the text: from_install_error finds "campaign_closed"
  // by searching the text of a source or fetch failure.
  EXPECT_EQ(shown(broker.source().latest_release("p", "b")),
            "error: " + broker.server.url("/") +
                R"(/v1/builds/read answered 403 ({"error":"campaign_closed"}))");
}

TEST(ManifestUrl, TakesTheUrlAsItStands) {
  const std::string no_url = "the broker's answer had no manifest URL";
  struct Case {
    std::string body;
    std::expected<std::string, std::string> want;
  };
  // In the first row "%2F" and "&" must come through untouched, since decoding them would give a
  // different URL. The other rows have a URL of the wrong type or in the wrong place, and all give
  // the same error.
  const Case cases[] = {
      {R"({"manifest":{"url":"https://cdn.example/m?sig=a%2Fb&x=1"}})",
       "https://cdn.example/m?sig=a%2Fb&x=1"},
      {R"({"manifest":{"url":7}})", std::unexpected(no_url)},
      {R"({"manifest":"https://cdn.example/m"})", std::unexpected(no_url)},
      {R"({"manifest":null})", std::unexpected(no_url)},
      {R"({"url":"https://cdn.example/m"})", std::unexpected(no_url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Broker broker(Reply{.body = c.body});
    EXPECT_EQ(broker.source().manifest_url("p", "hash"), c.want);
    EXPECT_EQ(broker.server.requests().at(0).body, R"({"want_manifest":true})");
  }
}

TEST(ChunkUrls, KeepsTheBrokersOrderAndSkipsBadEntries) {
  // The result follows the reply (c3, c2, extra), not the order asked. c1 has no url, c4 is a bare
  // text and c5 has a number as its url; each is dropped without failing the call. "extra" was not
  // asked for and still comes back, so a caller can't assume that the result matches its list.
  Broker broker(Reply{.body = R"({"chunks":{"c3":{"url":"u3"},"c1":{"size":1},"c2":{"url":"u2"},)"
                              R"("c4":"u4","c5":{"url":5},"extra":{"url":"ux","y":0}}})"});
  const std::vector<std::string> asked = {"c1", "c2", "c3", "c1"};
  EXPECT_EQ(broker.source().chunk_urls("p", asked),
            (Pairs{{"c3", "u3"}, {"c2", "u2"}, {"extra", "ux"}}));
  // Hashes go out as given, duplicates included: c1 was asked for twice and is sent twice.
  EXPECT_EQ(broker.server.requests().at(0).body, R"({"chunk_hashes":["c1","c2","c3","c1"]})");
}

TEST(ChunkUrls, NoHashesNoRequest) {
  Broker broker(Reply{.body = R"({"chunks":{}})"});
  // An empty list is a success with no pairs, decided before anything is sent.
  EXPECT_EQ(broker.source().chunk_urls("p", {}), Pairs{});
  EXPECT_TRUE(broker.server.requests().empty());
}

TEST(ChunkUrls, WantsAChunksObject) {
  // A bad entry is merely skipped, but a chunks value that is missing or no object fails the whole
  // call. The last body is valid JSON that is just a text.
  for (const std::string_view body :
       {R"({"chunks":[{"c1":{"url":"u1"}}]})", R"({"chunks":null})", "{}", R"("chunks")"}) {
    SCOPED_TRACE(body);
    Broker broker(Reply{.body = std::string(body)});
    const std::vector<std::string> asked = {"c1"};
    EXPECT_EQ(broker.source().chunk_urls("p", asked),
              std::unexpected("the broker's answer had no chunks object"));
  }
}

TEST(BuildInstallRequest, CopiesTakesOverAndBorrows) {
  // Nothing is verified with this key; the test only compares the address of the map.
  const install::TrustedKeys keys = {{"k1", install::Ed25519PublicKey{}}};
  const s3::HttpClient client = new_broker_client();
  const install::InstallRequest request =
      build_install_request("/games/demo", "proj", "main", keys, client);
  EXPECT_EQ(request.install_dir, std::filesystem::path("/games/demo"));
  EXPECT_EQ(request.project_id, "proj");
  EXPECT_EQ(request.branch, "main");
  // The request's client works on the same agent as the one passed in, not on a new one.
  EXPECT_EQ(request.http.agent(), client.agent());
  // Equal addresses mean that the request refers to the caller's map, so the map must outlive the
  // request.
  EXPECT_EQ(&request.trusted_keys, &keys);
  EXPECT_EQ(request.parallelism, 8u);
}

}  // namespace
}  // namespace kavro::broker
