/*
 * Drives the playtest broker over real HTTP and checks its answers, its refusals and the state it
 * keeps. Tests on the shared fixture publish a small build into a temporary store, start a broker
 * in process and talk to it through one client. The helpers form a chain: a redeemed code gives a
 * ticket, the ticket records the notice and the NDA, a build read then returns signed URLs, and
 * those are fetched. Codes, sessions and scripted failures persist inside a broker, so the order
 * of calls within a test matters, while each test gets a new broker and store. The last two suites
 * start their own broker, one with bad campaign files and one as a child process.
 */
#include "tests/support/fixture_broker.h"

#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "launcher/broker/campaign_directory.h"
#include "launcher/broker/code_calls.h"
#include "tests/support/build_publisher.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kavro::test_support {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kNotice = "We record how the game runs.";
constexpr std::string_view kNda = "Tell no one.";
// The byte 07 written 32 times, the same seed that SetUp fills in as numbers, so a build published
// through the control call uses the seed of the first one.
constexpr std::string_view kSeedHex =
    "0707070707070707070707070707070707070707070707070707070707070707";

// Builds one campaign per situation: an open one with both texts and a code in each scripted
// state, one that is full after a single redemption, one killed and one not started. Several tests
// spend or count on particular codes here, so renaming a code or changing a state affects more
// than one of them.
std::string campaigns_json() {
  // No "marks" key is given, because a test checks that redeem leaves it out of the answer. "age"
  // names just the minimum, so that the default for parental consent shows up in the answer.
  Value sky = {{"id", "camp-sky"},
               {"name", "Sky Harbor"},
               {"project_id", "proj"},
               {"branch", "main"},
               {"nda", {{"text", kNda}, {"version", "3"}}},
               {"privacy_notice", {{"text", kNotice}, {"version", "1"}}},
               {"capture_health", true},
               {"age", {{"min_age", 16}}},
               {"codes",
                {"SKY-1", "SKY-2", "SKY-3", Value{{"code", "SKY-USED"}, {"state", "used"}},
                 Value{{"code", "SKY-REV"}, {"state", "revoked"}},
                 Value{{"code", "SKY-EXP"}, {"state", "expired"}},
                 Value{{"code", "SKY-WRONG"}, {"state", "wrong_campaign"}},
                 Value{{"code", "SKY-TAKEN"}, {"state", "session_taken"}},
                 Value{{"code", "SKY-RATE"}, {"state", "rate_limited"}, {"retry_after", 120}}}}};
  // With max_sessions at 1, redeeming PLAIN-1 is enough to make PLAIN-2 answer campaign_full
  // although that code itself is still fresh.
  Value plain = {{"id", "camp-plain"}, {"name", "Plain"},   {"project_id", "proj"},
                 {"branch", "main"},   {"max_sessions", 1}, {"codes", {"PLAIN-1", "PLAIN-2"}}};
  Value shut = {{"id", "camp-shut"}, {"name", "Shut"},    {"project_id", "proj"},
                {"branch", "main"},  {"state", "killed"}, {"codes", {"SHUT-1"}}};
  Value soon = {{"id", "camp-soon"}, {"name", "Soon"},         {"project_id", "proj"},
                {"branch", "main"},  {"state", "not_started"}, {"codes", {"SOON-1"}}};
  return json::write_compact(Value{{"campaigns", {sky, plain, shut, soon}}});
}

// An answer reduced to what the tests compare. The body stays null unless the answer was JSON; raw
// holds the exact text, and retry_after is empty when the header is absent.
struct Reply {
  int status = 0;
  Value body;
  std::string raw;
  std::string retry_after;
};

// Gives each test a store with one published build, a broker serving it and a connected client. A
// failed assertion in SetUp is fatal, so the test body does not run with a null broker.
class FixtureBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "src");
    // The unnamed streams are destroyed at the end of their statements, which flushes and closes
    // both files before publish_build reads them.
    std::ofstream(tmp_.path() / "src" / "Game.exe") << "#!/bin/sh\n";
    std::ofstream(tmp_.path() / "src" / "data.bin") << std::string(10000, 'd');
    PublishOptions o;
    o.source_dir = tmp_.path() / "src";
    o.store_dir = store();
    // The signed URL test uses the manifest's chunk hashes at index 0 and 1, so the published
    // build must keep at least two different chunks.
    o.chunk_size = 4096;
    o.seed.fill(7);
    auto published = publish_build(o);
    ASSERT_TRUE(published) << published.error();
    published_ = *published;
    // Starts after publishing, so the store already holds a release of proj/main, the pair that
    // the sky campaign names as its live build.
    auto broker = FixtureBroker::start({.campaigns_json = campaigns_json(), .store_dir = store()});
    ASSERT_TRUE(broker) << broker.error();
    broker_ = std::move(*broker);
    client_ = std::make_unique<httplib::Client>(broker_->base_url());
  }

  fs::path store() const { return tmp_.path() / "store"; }

  // Sends one request and flattens the answer. The body matters for POST alone, and a null body is
  // sent as an empty string rather than as the JSON text null. An empty ticket sends no
  // authorization header at all, which is how the tests ask without a ticket.
  Reply send(std::string_view method, const std::string& target, const Value& body = nullptr,
             const std::string& ticket = "") {
    httplib::Headers headers;
    if (!ticket.empty()) headers.emplace("authorization", "Bearer " + ticket);
    httplib::Result r =
        method == "GET"
            ? client_->Get(target, headers)
            : client_->Post(target, headers, body.is_null() ? "" : body.dump(), "application/json");
    // A transport failure marks the test as failed but lets it run on with status 0, so the
    // caller's own status check fails too and shows which step was affected.
    if (!r) {
      ADD_FAILURE() << "no answer from " << target;
      return {};
    }
    Reply out{r->status, nullptr, r->body, r->get_header_value("retry-after")};
    // The comparison is exact, so an answer with another content type, or with a charset added,
    // leaves body null and can be checked through raw alone.
    if (r->get_header_value("content-type") == "application/json") {
      out.body = Value::parse(r->body);
    }
    return out;
  }

  Reply post(const std::string& path, const Value& body, const std::string& ticket = "") {
    return send("POST", path, body, ticket);
  }

  // Spends the code and returns its upload token. The code must still be fresh and the session id
  // unused in this broker, otherwise the status check fails.
  std::string redeem(const std::string& code, const std::string& session) {
    const Reply r = post("/v1/redeem", {{"code", code}, {"session_id", session}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("upload_token", "");
  }

  // A ticket of the sky campaign that recorded both current texts.
  std::string consented_ticket(const std::string& code) {
    // The session id is derived from the code, for example "session-SKY-1", so tickets made from
    // different codes never clash over a session.
    const std::string ticket = redeem(code, "session-" + code);
    EXPECT_EQ(
        post("/v1/builds/privacy-notice-shown", {{"sha256", sha256_hex(kNotice)}}, ticket).status,
        200);
    EXPECT_EQ(post("/v1/builds/nda-accept", {{"sha256", sha256_hex(kNda)}}, ticket).status, 200);
    return ticket;
  }

  // GET of a pre-signed URL of this broker: status and body.
  std::pair<int, std::string> fetch(const std::string& url) {
    const std::string base = broker_->base_url();
    EXPECT_TRUE(url.starts_with(base)) << url;
    auto r = client_->Get(url.substr(base.size()));
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }

  // Members are destroyed in reverse order: first the client, then the broker, and the temporary
  // folder last, so the store outlives the server that reads from it.
  TempFolder tmp_;
  PublishedBuild published_;
  std::unique_ptr<FixtureBroker> broker_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FixtureBrokerTest, CodeCallsRefuseWithTheBrokersEnvelope) {
  // PLAIN-1 fills the one-session campaign before the table runs.
  ASSERT_FALSE(redeem("PLAIN-1", "s-plain").empty());
  struct Case {
    std::string path;
    Value body;
    int status;
    std::string code;
    Value reason = nullptr;
    std::string retry_after = "";
  };
  // The rows rely on that first redemption twice: PLAIN-2 finds its campaign full, and SKY-1 with
  // session "s-plain" finds the session taken, which shows that session ids are shared across
  // campaigns. SKY-1 and session "s" recur because a refusal must neither spend the code nor
  // register the session.
  const std::vector<Case> cases = {
      {"/v1/nda-lookup", {{"code", "NOPE"}}, 404, "code_invalid"},
      {"/v1/redeem", {{"code", "NOPE"}, {"session_id", "s"}}, 404, "code_invalid"},
      {"/v1/nda-lookup", {{"code", "SKY-USED"}}, 409, "code_used"},
      {"/v1/redeem", {{"code", "SKY-USED"}, {"session_id", "s"}}, 409, "code_used"},
      {"/v1/nda-lookup", {{"code", "SKY-REV"}}, 410, "code_revoked"},
      {"/v1/redeem", {{"code", "SKY-EXP"}, {"session_id", "s"}}, 410, "code_expired"},
      {"/v1/nda-lookup", {{"code", "SKY-WRONG"}}, 409, "code_wrong_campaign"},
      {"/v1/redeem",
       {{"code", "SKY-1"}, {"session_id", "s"}, {"campaign_id", "camp-plain"}},
       409,
       "code_wrong_campaign"},
      {"/v1/redeem", {{"code", "SKY-TAKEN"}, {"session_id", "s"}}, 409, "upload_invalid"},
      {"/v1/redeem", {{"code", "SKY-1"}, {"session_id", "s-plain"}}, 409, "upload_invalid"},
      {"/v1/nda-lookup", {{"code", "SKY-RATE"}}, 429, "rate_limited", nullptr, "120"},
      {"/v1/redeem", {{"code", "PLAIN-2"}, {"session_id", "s"}}, 409, "campaign_full"},
      {"/v1/nda-lookup", {{"code", "SHUT-1"}}, 403, "campaign_closed", "campaign_killed"},
      {"/v1/redeem",
       {{"code", "SOON-1"}, {"session_id", "s"}},
       403,
       "campaign_closed",
       "campaign_not_started"},
      {"/v1/redeem", {{"code", "SKY-1"}}, 400, "bad_request"},
      {"/v1/nda-lookup", Value::array({"SKY-1"}), 400, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    const Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Fatal on purpose: the lines below index into the envelope, which needs an object.
    ASSERT_TRUE(r.body.is_object()) << r.raw;
    EXPECT_EQ(r.body["error"]["code"], c.code);
    EXPECT_EQ(r.body["error"]["reason"], c.reason);
    EXPECT_TRUE(r.body["error"]["message"].is_string());
    // Compared for all rows, so a retry-after header on a refusal that should not carry one fails
    // as well. SKY-RATE gives the number 120 in the campaign file and must arrive as the text
    // "120".
    EXPECT_EQ(r.retry_after, c.retry_after);
  }
  // None of the refusals spent a code.
  EXPECT_EQ(broker_->state()["codes"]["SKY-1"]["state"], "fresh");
}

TEST_F(FixtureBrokerTest, LookupSpendsNothingAndACodeRedeemsOnce) {
  const Reply lookup = post("/v1/nda-lookup", {{"code", "SKY-1"}});
  ASSERT_EQ(lookup.status, 200);
  // Comparing the raw text fixes the order of the keys and rules out extra ones, which comparing
  // single fields would miss.
  EXPECT_EQ(lookup.raw,
            R"({"campaign_id":"camp-sky","campaign_name":"Sky Harbor",)"
            R"("nda":{"text":"Tell no one.","version":"3"},)"
            R"("privacy_notice":{"text":"We record how the game runs.","version":"1"}})");
  // Codes match as typed: case and separators aside.
  EXPECT_EQ(post("/v1/nda-lookup", {{"code", " sky 1 "}}).raw, lookup.raw);
  const Reply r = post("/v1/redeem", {{"code", "sky-1"}, {"session_id", "s1"}, {"age_ok", false}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["campaign_id"], "camp-sky");
  EXPECT_EQ(r.body["session_id"], "s1");
  EXPECT_TRUE(r.body["upload_token"].get<std::string>().starts_with("upt_"));
  EXPECT_TRUE(r.body["expires_utc"].is_string());
  EXPECT_EQ(r.body["object_prefix"], "sessions/camp-sky/s1/");
  // The campaign gives only min_age 16. The request's age_ok false turns events_only to true, and
  // parental_consent is filled in as false.
  EXPECT_EQ(r.body["age"],
            Value::parse(R"({"min_age":16,"events_only":true,"parental_consent":false})"));
  EXPECT_FALSE(r.body.contains("marks"));
  EXPECT_EQ(r.body["capture_health"], true);
  // The second attempt uses a new session id, so the refusal can only come from the spent code.
  // The state read afterwards must still name session s1.
  EXPECT_EQ(post("/v1/redeem", {{"code", "SKY-1"}, {"session_id", "s2"}}).body["error"]["code"],
            "code_used");
  const Value state = broker_->state();
  EXPECT_EQ(state["codes"]["SKY-1"]["state"], "used");
  EXPECT_EQ(state["codes"]["SKY-1"]["session_id"], "s1");
  // The code was typed as "sky-1", yet the ticket records it in the campaign file's spelling.
  EXPECT_EQ(state["tickets"][r.body["upload_token"].get<std::string>()]["code"], "SKY-1");
}

// Walks one ticket from no consent to a readable build, through a change of notice, to a closed
// campaign. The steps build on each other and cannot be reordered.
TEST_F(FixtureBrokerTest, BuildCallsCheckTheTicketAndTheCurrentTexts) {
  const std::string ticket = redeem("SKY-1", "s1");
  struct Case {
    std::string method;
    std::string path;
    Value body;
    std::string ticket;
    int status;
    std::string code;
  };
  const std::string notice = sha256_hex(kNotice);
  // At the read row neither text is recorded yet, so its answer shows that the notice is checked
  // before the NDA. Sending the notice's hash to nda-accept must fail, since the hash of one text
  // may not stand in for the other. None of these rows changes what the ticket has recorded.
  const std::vector<Case> cases = {
      {"GET", "/v1/builds/nda", nullptr, "", 401, "unauthorized"},
      {"GET", "/v1/builds/nda", nullptr, "upt_forged", 401, "unauthorized"},
      {"POST", "/v1/builds/read", Value::object(), ticket, 403, "privacy_notice_not_shown"},
      {"POST",
       "/v1/builds/privacy-notice-shown",
       {{"sha256", sha256_hex("old")}},
       ticket,
       409,
       "notice_changed"},
      {"POST", "/v1/builds/nda-accept", {{"sha256", notice}}, ticket, 409, "nda_changed"},
      {"POST", "/v1/builds/nda-accept", Value::object(), ticket, 400, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    const Reply r = send(c.method, c.path, c.body, c.ticket);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"]["code"], c.code) << r.raw;
  }
  const Reply texts = send("GET", "/v1/builds/nda", nullptr, ticket);
  EXPECT_EQ(texts.body["project_id"], "proj");
  EXPECT_EQ(texts.body["branch"], "main");
  EXPECT_EQ(texts.body["nda"]["version"], "3");

  EXPECT_EQ(post("/v1/builds/privacy-notice-shown", {{"sha256", notice}}, ticket).raw,
            R"({"recorded":true})");
  EXPECT_EQ(post("/v1/builds/privacy-notice-shown", {{"sha256", notice}}, ticket).raw,
            R"({"recorded":false})");
  // The notice is recorded by now, so the same read gets one check further and stops at the NDA.
  EXPECT_EQ(post("/v1/builds/read", Value::object(), ticket).body["error"]["code"],
            "nda_not_accepted");
  EXPECT_EQ(post("/v1/builds/nda-accept", {{"sha256", sha256_hex(kNda)}}, ticket).raw,
            R"({"accepted":true})");
  const Reply read = post("/v1/builds/read", Value::object(), ticket);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["release"], json::to_value(published_.release));

  // A new notice must be recorded again before the build can be read; the old one is refused.
  ASSERT_TRUE(broker_->control(
      "texts",
      {{"campaign", "camp-sky"}, {"privacy_notice", {{"text", "New."}, {"version", "2"}}}}));
  EXPECT_EQ(post("/v1/builds/read", Value::object(), ticket).body["error"]["code"],
            "privacy_notice_not_shown");
  EXPECT_EQ(post("/v1/builds/privacy-notice-shown", {{"sha256", notice}}, ticket).status, 409);
  EXPECT_EQ(
      post("/v1/builds/privacy-notice-shown", {{"sha256", sha256_hex("New.")}}, ticket).status,
      200);
  // Succeeds without accepting the NDA again: replacing the notice leaves the ticket's earlier NDA
  // acceptance valid.
  EXPECT_EQ(post("/v1/builds/read", Value::object(), ticket).status, 200);

  const Value record = broker_->state()["tickets"][ticket];
  // The record is a history in order of recording. The first hash stays after its text was
  // replaced, and posting it a second time or after the change added no further entry.
  EXPECT_EQ(record["notices_shown"], Value::array({notice, sha256_hex("New.")}));
  EXPECT_EQ(record["nda_accepted"], Value::array({sha256_hex(kNda)}));

  ASSERT_TRUE(broker_->close_campaign("camp-sky"));
  // The ticket and the hash are both valid here, so the 403 comes from the campaign's state alone.
  for (const std::string path : {"/v1/builds/read", "/v1/builds/nda-accept"}) {
    const Reply closed = post(path, {{"sha256", sha256_hex(kNda)}}, ticket);
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(closed.body["error"]["code"], "campaign_closed");
  }
}

TEST_F(FixtureBrokerTest, PreSignedUrlsServeTheStoreAndRefuseWhenExpiredOrAltered) {
  const std::string ticket = consented_ticket("SKY-1");
  const Reply m = post("/v1/builds/read", {{"want_manifest", true}}, ticket);
  ASSERT_EQ(m.status, 200) << m.raw;
  const std::string manifest_url = m.body["manifest"]["url"];
  const auto stored = read_file(store() / "manifests" / published_.release.manifest_hash);
  EXPECT_EQ(fetch(manifest_url), std::pair(200, stored.value()));

  std::vector<std::string> hashes;
  for (const auto& c : published_.manifest.chunks) hashes.push_back(c.hash);
  hashes.push_back("0123abcd");  // not in the store: left out
  // Asks in reverse, which puts the hash missing from the store first. The first key answered must
  // therefore be asked[1], the manifest's last chunk; an answer in manifest order would begin with
  // another one.
  std::vector<std::string> asked(hashes.rbegin(), hashes.rend());
  const Reply c = post("/v1/builds/read", {{"chunk_hashes", asked}}, ticket);
  ASSERT_EQ(c.status, 200) << c.raw;
  // One less than asked, for the missing hash. The answer is an object keyed by hash, so this also
  // needs the manifest to list no hash twice.
  ASSERT_EQ(c.body["chunks"].size(), hashes.size() - 1);
  EXPECT_EQ(c.body["chunks"].begin().key(), asked[1]);  // the asked order
  const std::string chunk_url = c.body["chunks"][hashes[0]]["url"];
  EXPECT_EQ(fetch(chunk_url).first, 200);

  // The text to replace must occur in the URL, because replace throws when find returns npos. For
  // "expires=1" this holds while the current time in Unix milliseconds starts with the digit 1.
  const auto altered = [](std::string url, std::string_view from, std::string_view to) {
    return url.replace(url.find(from), from.size(), to);
  };
  const std::string other_hash = hashes[1];
  // Each variant breaks one thing the signature has to cover: the object's hash, the expiry time,
  // the signature itself, and finally the whole query is missing.
  const std::vector<std::string> refused = {
      altered(chunk_url, hashes[0], other_hash),
      altered(chunk_url, "expires=1", "expires=2"),
      altered(chunk_url, "signature=", "signature=0"),
      chunk_url.substr(0, chunk_url.find('?')),
  };
  for (const std::string& url : refused) EXPECT_EQ(fetch(url).first, 403) << url;

  // The count of 1 covers one signed URL, not one read call. The next read signs two: hashes[0]
  // comes first and gets an expiry one second in the past, hashes[1] gets the default lifetime
  // again.
  ASSERT_TRUE(broker_->set_url_lifetime(-1000, 1));
  const Reply again = post("/v1/builds/read", {{"chunk_hashes", {hashes[0], hashes[1]}}}, ticket);
  EXPECT_EQ(fetch(again.body["chunks"][hashes[0]]["url"]).first, 403);  // expired at once
  EXPECT_EQ(fetch(again.body["chunks"][hashes[1]]["url"]).first, 200);  // back to the default

  // One entry over the limit of 200. The same hash is repeated, so it is the number of entries
  // that counts and not the number of different hashes.
  const Reply too_many =
      post("/v1/builds/read", {{"chunk_hashes", std::vector<std::string>(201, hashes[0])}}, ticket);
  EXPECT_EQ(too_many.status, 400);

  const Value objects = broker_->state()["objects"];
  // Five requests for the first chunk: the good fetch, the three altered URLs that keep its hash,
  // and the expired one; only the first was served. The URL with the swapped hash counts for the
  // other chunk, which makes two with its later good fetch. Refused requests are thus counted as
  // well.
  EXPECT_EQ(objects["chunks/" + hashes[0]], Value::parse(R"({"requests":5,"served":1})"));
  EXPECT_EQ(objects["chunks/" + other_hash], Value::parse(R"({"requests":2,"served":1})"));
}

TEST_F(FixtureBrokerTest, ControlCallsScriptFailuresAndReleases) {
  const std::string ticket = consented_ticket("SKY-1");
  const std::string hash = published_.manifest.chunks[0].hash;
  // Signs a new URL on every call, which needs the ticket's consents to be current.
  const auto url = [&] {
    return post("/v1/builds/read", {{"chunk_hashes", {hash}}}, ticket)
        .body["chunks"][hash]["url"]
        .get<std::string>();
  };
  // Set before the URL is requested, which shows that the build read in between uses up none of
  // the two failures; just the object fetches do.
  ASSERT_TRUE(broker_->fail_next_objects(2, 503));
  const std::string u = url();
  EXPECT_EQ(fetch(u).first, 503);
  EXPECT_EQ(fetch(u).first, 503);
  EXPECT_EQ(fetch(u).first, 200);

  // Over HTTP, a control call needs a JSON content type.
  EXPECT_EQ(
      client_
          ->Post("/fixture/fail-calls",
                 R"({"path":"/v1/redeem","count":1,"status":429,"retry_after":"7"})", "text/plain")
          ->status,
      400);
  EXPECT_EQ(post("/fixture/fail-calls",
                 {{"path", "/v1/redeem"}, {"count", 1}, {"status", 429}, {"retry_after", "7"}})
                .status,
            200);
  // Takes the single scripted failure. Had the text/plain call above taken effect too, a second
  // one would be waiting and the next redeem would fail. That redeem uses the same code and
  // session, so it also proves that a scripted failure spends nothing.
  const Reply limited = post("/v1/redeem", {{"code", "SKY-2"}, {"session_id", "s2"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, "7");
  EXPECT_EQ(limited.body["error"]["code"], "fixture_failure");
  EXPECT_EQ(post("/v1/redeem", {{"code", "SKY-2"}, {"session_id", "s2"}}).status, 200);

  // A null release gives a null manifest as well, although the store still holds the first build.
  ASSERT_TRUE(broker_->control("release", {{"campaign", "camp-sky"}, {"release", nullptr}}));
  EXPECT_EQ(post("/v1/builds/read", {{"want_manifest", true}}, ticket).raw,
            R"({"release":null,"manifest":null})");

  fs::create_directories(tmp_.path() / "src2");
  std::ofstream(tmp_.path() / "src2" / "Game.exe") << "v2";
  // Publishing has to end the null release set above, and the ticket's consents stay valid for the
  // new build, so the read below works without recording anything again.
  const Reply published = post("/fixture/publish", {{"campaign", "camp-sky"},
                                                    {"source", (tmp_.path() / "src2").string()},
                                                    {"seed", kSeedHex},
                                                    {"build_id", "build-2"},
                                                    {"seq", 2}});
  ASSERT_EQ(published.status, 200) << published.raw;
  const Value live = post("/v1/builds/read", Value::object(), ticket).body["release"];
  EXPECT_EQ(live["build_id"], "build-2");
  EXPECT_EQ(live["seq"], 2);
  EXPECT_EQ(live, published.body["release"]);

  const Reply unknown = post("/fixture/close", {{"campaign", "camp-none"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(post("/fixture/url-lifetime", {{"ms", 10}, {"count", 0}}).status, 400);
  // Three calls: the one inside consented_ticket, the one answered by the scripted 429, and the
  // successful one. Scripted failures are therefore counted too.
  EXPECT_EQ(send("GET", "/fixture/state").body["calls"]["/v1/redeem"], 3);
}

// The launcher's own client reads each refusal as the kind the page words it by.
TEST_F(FixtureBrokerTest, TheLaunchersClientReadsEachRefusalAsItsKind) {
  using broker::LauncherErrorCode;
  const std::string base = broker_->base_url();
  const s3::HttpClient client = broker::new_broker_client();
  // Fills the one-session campaign and takes the session "s-plain", which the PLAIN-2 and SKY-2
  // rows below depend on. It has to come before the failures are scripted, or it would use one up.
  ASSERT_TRUE(broker::redeem(client, base, "PLAIN-1", "s-plain", std::nullopt, true));
  ASSERT_TRUE(broker_->control(
      "fail-calls", {{"path", "/v1/redeem"}, {"count", 2}, {"status", 503}, {"retry_after", "5"}}));
  struct Case {
    std::string code;
    std::string session;
    LauncherErrorCode kind;
    std::optional<std::uint32_t> retry_after = std::nullopt;
  };
  // The first two rows must stay first, because they consume the two scripted failures whatever
  // code they send. The same code is redeemed successfully further down, so none of these refusals
  // may spend it. The killed and the not started campaign end in the same kind.
  const std::vector<Case> cases = {
      {"SKY-1", "s", LauncherErrorCode::kBroker, 5},  // the scripted 503 envelopes
      {"SKY-1", "s", LauncherErrorCode::kBroker, 5},
      {"NOPE", "s", LauncherErrorCode::kInvalidCode},
      {"SKY-USED", "s", LauncherErrorCode::kCodeUsed},
      {"SKY-REV", "s", LauncherErrorCode::kCodeRevoked},
      {"SKY-EXP", "s", LauncherErrorCode::kCodeExpired},
      {"SKY-WRONG", "s", LauncherErrorCode::kWrongCampaign},
      {"SKY-TAKEN", "s", LauncherErrorCode::kSessionTaken},
      {"SKY-2", "s-plain", LauncherErrorCode::kSessionTaken},
      {"SKY-RATE", "s", LauncherErrorCode::kRateLimited, 120},
      {"PLAIN-2", "s", LauncherErrorCode::kCampaignFull},
      {"SHUT-1", "s", LauncherErrorCode::kCampaignClosed},
      {"SOON-1", "s", LauncherErrorCode::kCampaignClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto r = broker::redeem(client, base, c.code, c.session, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.kind) << r.error().message;
    // Rows that name no wait expect an empty optional, so a missing header must not be read as
    // zero seconds.
    EXPECT_EQ(r.error().retry_after_s, c.retry_after);
  }

  // Must run before the redemption, since looking up a spent code is refused.
  const auto preview = broker::nda_lookup(client, base, "SKY-1");
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->display_name, "Sky Harbor");
  const auto redemption = broker::redeem(client, base, "SKY-1", "s1", std::nullopt, true);
  ASSERT_TRUE(redemption) << redemption.error().message;
  broker::HttpCampaignDirectory campaigns(base, broker::new_broker_client());
  // The code is spent at this point and a code lookup answers no project id, so the directory
  // needs the ticket to find the campaign. The texts it returns must equal those previewed before
  // redeeming.
  campaigns.remember_ticket("SKY-1", redemption->upload_token);
  const auto info = campaigns.lookup("SKY-1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->project_id, "proj");
  EXPECT_EQ(info->nda, preview->nda);
  EXPECT_EQ(info->privacy_notice, preview->privacy_notice);

  // A notice that is no longer current is refused in the words the install command looks for.
  ASSERT_TRUE(broker_->control(
      "texts",
      {{"campaign", "camp-sky"}, {"privacy_notice", {{"text", "New."}, {"version", "2"}}}}));
  const auto stale =
      broker::post_notice_shown(client, base, redemption->upload_token, sha256_hex(kNotice));
  ASSERT_FALSE(stale);
  // The error is a plain text, so the status is matched with the words and spaces around it;
  // rewording that message breaks this check.
  EXPECT_NE(stale.error().find(" answered 409 "), std::string::npos) << stale.error();
}

// A page that reached the broker under another name (DNS rebinding) gets nothing.
TEST_F(FixtureBrokerTest, AnswersOnlyItsOwnHostAndPort) {
  const std::string own = "127.0.0.1:" + std::to_string(broker_->port());
  for (const std::string& host :
       {std::string("evil.example"), "localhost:" + std::to_string(broker_->port()),
        std::string("127.0.0.1"), own}) {
    const httplib::Headers headers{{"Host", host}};
    auto state = client_->Get("/fixture/state", headers);
    auto lookup =
        client_->Post("/v1/nda-lookup", headers, R"({"code":"SKY-1"})", "application/json");
    ASSERT_TRUE(state && lookup) << host;
    EXPECT_EQ(state->status, host == own ? 200 : 421) << host;
    EXPECT_EQ(lookup->status, host == own ? 200 : 421) << host;
    if (host != own) {
      EXPECT_EQ(state->body, "") << host;
    }
  }
}

// Loading must fail before anything is served, with a message that names the problem. The messages
// are matched by a fragment, so the text around it may change.
TEST(FixtureBrokerStart, RefusesABadCampaignFile) {
  TempFolder tmp;
  struct Case {
    std::string json;
    std::string error;
  };
  // The last row has a project id that would step out of its folder if it were used as part of a
  // path.
  const std::vector<Case> cases = {
      {R"({"campaigns": [{"id": "a"}]})", "missing field `name`"},
      {R"({"campaigns": [{"id": "a", "name": "A", "project_id": "p", "branch": "b",
           "codes": ["X", "X"]}]})",
       "code X is given twice"},
      {R"({"campaigns": [{"id": "a", "name": "A", "project_id": "p", "branch": "b",
           "codes": [{"code": "X", "state": "lost"}]}]})",
       "code X: unknown state lost"},
      {R"({"campaigns": [{"id": "a", "name": "A", "project_id": "../p", "branch": "b"}]})",
       "plain names"},
  };
  for (const Case& c : cases) {
    const auto r = FixtureBroker::start({.campaigns_json = c.json, .store_dir = tmp.path()});
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // With campaigns_json left empty the file is read instead, and a file that does not exist is an
  // error rather than an empty list of campaigns.
  EXPECT_FALSE(
      FixtureBroker::start({.campaigns_file = tmp.path() / "none.json", .store_dir = tmp.path()}));
}

// The command line: the base URL as the first line, then serving until SIGTERM.
TEST(FixtureBrokerCommand, PrintsItsBaseUrlAndStopsOnSigterm) {
  // The folder serves as an empty store: a code lookup needs the campaign file alone, so no build
  // is published here.
  TempFolder tmp;
  const fs::path campaigns = tmp.path() / "campaigns.json";
  ASSERT_TRUE(write_file(campaigns, campaigns_json()));
  ChildProcess broker({KAVRO_FIXTURE_EXE, "broker", "--campaigns", campaigns.string(), "--store",
                       tmp.path().string()});
  ASSERT_GT(broker.pid(), 0);
  // The line is printed once the server answers, so the request below needs no retry. Waiting is
  // capped at 60 seconds so that a broker that never starts fails the test instead of hanging it.
  const auto line = broker.first_line(std::chrono::seconds(60));
  ASSERT_TRUE(line) << broker.error_output();
  const std::string& base = *line;
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_FALSE(base.ends_with("/"));

  httplib::Client client(base);
  const auto r = client.Post("/v1/nda-lookup", R"({"code":"SKY-1"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Exit code 0 shows that the signal was handled, since a process killed by SIGTERM would not
  // exit normally.
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait(std::chrono::seconds(60)), 0) << broker.error_output();
}

}  // namespace
}  // namespace kavro::test_support
