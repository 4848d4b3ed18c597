/*
 * Exercises release verification, manifest decoding and manifest download, mostly by comparing
 * exact error texts, since these show which check answered. Releases are signed with a key made
 * from a constant seed, and one test takes key and signature from the openssl tool instead, so
 * signing and verifying do not rest on the same library alone. Decode tests build the release from
 * the JSON text they compress, which lets a case get past the hash check and reach the step it is
 * after. Download tests talk to a loopback server and use a fake sleeper, so the waits are added
 * up rather than slept through.
 */
#include "core/install/detail/release_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/session-format/build_rules.h"
#include "tests/support/build_publisher.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_folder.h"

namespace kavro::install {
namespace {

namespace fs = std::filesystem;
using kavro::test_support::LoopbackServer;
using kavro::test_support::Reply;
using kavro::test_support::ScriptedSource;
using kavro::test_support::zstd_compress;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kKid = "release-production-2026-10";

// The secret part is libsodium's long form, the seed followed by the public key, so signing needs
// no separate public key.
struct KeyPair {
  Ed25519PublicKey public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
};

// The same fill byte gives the same pair on each run. EXPECT is used because an ASSERT cannot
// stand in a function that returns a value.
KeyPair key_from_seed(unsigned char fill) {
  EXPECT_TRUE(sodium_ready());
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
  seed.fill(fill);
  KeyPair k;
  crypto_sign_seed_keypair(k.public_key.data(), k.secret.data(), seed.data());
  return k;
}

// The length output is null because a detached Ed25519 signature has a constant size,
// crypto_sign_BYTES. The result is 128 lowercase digits.
std::string sign_hex(std::string_view payload, const KeyPair& key) {
  std::array<unsigned char, crypto_sign_BYTES> sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), key.secret.data());
  return text::hex_lower(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

// The base that other releases are derived from. Its 128 zeros have the length of a signature but
// verify under no key used here, so a test that needs a passing release has to sign it after its
// last change.
BuildRelease unsigned_release() {
  BuildRelease r;
  r.schema = "kavro.build-release.v1";
  r.project_id = "proj";
  r.branch = "main";
  r.build_id = "build-7";
  r.seq = 7;
  r.manifest_hash = sha256_hex("manifest");
  r.kid = std::string(kKid);
  r.signature = std::string(128, '0');
  r.signed_utc = "2026-09-28T10:00:00.000Z";
  return r;
}

class ReleaseTest : public ::testing::Test {
 protected:
  ReleaseTest() : key_(key_from_seed(7)) { keys_.emplace(std::string(kKid), key_.public_key); }

  // Works on a copy, so the caller's release stays as it was. The payload is built while the old
  // signature is still in place, which works because the canonical payload does not depend on that
  // field.
  BuildRelease signed_release(BuildRelease r) const {
    r.signature = sign_hex(session_format::canonical_release_payload(r), key_);
    return r;
  }

  KeyPair key_;
  TrustedKeys keys_;
};

// Where a release breaks several rules, the expected text is that of the earliest check.
TEST_F(ReleaseTest, ChecksInOrderAndAnswersTheFirstFailure) {
  const BuildRelease good = signed_release(unsigned_release());
  ASSERT_TRUE(session_format::validate_release(good).has_value());

  BuildRelease bad_shape = good;
  // The signature is stale as well after this change, yet the shape rule has to answer.
  bad_shape.build_id = "";
  BuildRelease other_kid = signed_release(unsigned_release());
  other_kid.kid = "studio-old";  // the signature no longer matches either: the kid comes first
  BuildRelease altered = good;
  // One millisecond of difference passes the shape, project, branch and seq checks, so only the
  // signature can catch it.
  altered.signed_utc = "2026-09-28T10:00:00.001Z";
  BuildRelease seq0 = unsigned_release();
  // Set before signing; changed afterwards, the release would be judged on a payload other than
  // the signed one.
  seq0.seq = 0;
  seq0 = signed_release(seq0);

  struct Case {
    std::string name;
    BuildRelease release;
    std::string project, branch;
    std::optional<std::uint64_t> installed;
    std::string failure;  // empty: passes
  };
  // The rows that use `good` carry a valid signature, so a refusal there comes from the project,
  // branch or seq argument alone. Around the release's seq of 7, an installed 3 and 7 pass and 8
  // is refused.
  const std::vector<Case> cases = {
      {"signed and matching", good, "proj", "main", std::nullopt, ""},
      {"equal seq passes", good, "proj", "main", 7, ""},
      {"higher seq passes", good, "proj", "main", 3, ""},
      {"seq 0 with nothing installed", seq0, "proj", "main", std::nullopt, ""},
      {"shape rule", bad_shape, "proj", "main", std::nullopt,
       session_format::validate_release(bad_shape).error()},
      {"another project", good, "other \"p\"", "main", std::nullopt,
       "release is for project \"proj\", not \"other \\\"p\\\"\""},
      {"another branch", good, "proj", "beta", std::nullopt,
       "release is for branch \"main\", not \"beta\""},
      {"rollback", good, "proj", "main", 8,
       "release seq 7 is below the last seen 8 (a rollback is a new, higher-seq release, never "
       "a lower one)"},
      {"unknown kid", other_kid, "proj", "main", std::nullopt,
       "unknown signing key kid \"studio-old\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_release(c.release, keys_, c.project, c.branch, c.installed);
    if (c.failure.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.failure);
    }
  }

  // Kept out of the table because only the opening of the text is settled; the size check then
  // makes sure that a reason follows it.
  auto changed = verify_release(altered, keys_, "proj", "main", std::nullopt);
  ASSERT_FALSE(changed.has_value());
  EXPECT_THAT(changed.error(), StartsWith("bad signature: "));
  EXPECT_GT(changed.error().size(), std::string_view("bad signature: ").size());
}

TEST_F(ReleaseTest, SignatureTextRules) {
  const std::string payload = "payload bytes";
  const std::string sig = sign_hex(payload, key_);
  std::string upper = sig;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Whitespace around the digits is trimmed and either letter case is read, so all three forms
  // give the same 64 bytes.
  for (const std::string& ok : {sig, "  " + sig + "\n", upper}) {
    EXPECT_TRUE(verify_signature(keys_, kKid, payload, ok).has_value()) << ok;
  }
  // In order: two digits short, two too many, a last character that is not hex, a space in the
  // middle and nothing at all. The third and fourth are still 128 characters long, so a length
  // check alone would let them through.
  for (const std::string& bad : {sig.substr(0, 126), sig + "00", sig.substr(0, 127) + "g",
                                 sig.substr(0, 64) + " " + sig.substr(65), std::string()}) {
    auto got = verify_signature(keys_, kKid, payload, bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "`signature` is not 128 hex digits");
  }
}

// Forms that a lenient Ed25519 verifier accepts and the strict one must refuse.
TEST_F(ReleaseTest, VerificationIsStrict) {
  const std::string payload = "payload bytes";
  const std::string sig = sign_hex(payload, key_);

  // S + L, the group order: the same point equation holds, but S is not canonical.
  auto bytes = text::hex_decode(sig).value();
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds the order to S, the second half of the signature, byte by byte from the lowest. For
  // example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. Nothing is lost after the last byte: S
  // is below the order, so the sum stays under 2^254.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + kOrder[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The altered bytes still make 128 hex digits, so the refusal has to come from the verifier and
  // not from the text check.
  auto malleated = verify_signature(keys_, kKid, payload, text::hex_lower(bytes));
  ASSERT_FALSE(malleated.has_value());
  EXPECT_THAT(malleated.error(), StartsWith("bad signature: "));

  // The identity point as key and R with S = 0 satisfies the equation for every message.
  TrustedKeys weak;
  // A point is encoded by its y coordinate, lowest byte first. The identity has y = 1, hence a
  // single 1 followed by zeros.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  weak.emplace("weak", identity);
  // The first 64 digits are R, the identity again, and the other 64 are S = 0. No secret key was
  // needed to write this down.
  const std::string forged = "01" + std::string(62, '0') + std::string(64, '0');
  auto small_order = verify_signature(weak, "weak", payload, forged);
  ASSERT_FALSE(small_order.has_value());
  EXPECT_THAT(small_order.error(), StartsWith("bad signature: "));
}

// A key made and a payload signed by OpenSSL, outside this code.
TEST_F(ReleaseTest, AcceptsASignatureMadeByOpenssl) {
  // Needs the openssl command on the machine; without it the test fails rather than being skipped.
  const kavro::test_support::TempFolder folder;
  const fs::path& dir = folder.path();
  const BuildRelease release = unsigned_release();
  // The file holds exactly the bytes that verify_release rebuilds later. Filling in the signature
  // afterwards does not change them.
  ASSERT_TRUE(write_file(dir / "payload", session_format::canonical_release_payload(release)));
  const std::string d = dir.string();
  // Makes a key, exports its public half as DER and signs the payload file. The && chain stops at
  // the first failing command, so a zero exit means that all three ran.
  const std::string script = "openssl genpkey -algorithm ed25519 -out " + d + "/key.pem && " +
                             "openssl pkey -in " + d + "/key.pem -pubout -outform DER -out " + d +
                             "/pub.der && " + "openssl pkeyutl -sign -rawin -inkey " + d +
                             "/key.pem -in " + d + "/payload -out " + d + "/sig 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  const std::string der = read_file(dir / "pub.der").value();
  const std::string sig = read_file(dir / "sig").value();
  ASSERT_EQ(der.size(), 44u);  // the SubjectPublicKeyInfo prefix, then the 32 raw bytes
  ASSERT_EQ(sig.size(), 64u);

  TrustedKeys keys;
  Ed25519PublicKey key;
  // The raw key is the tail of the DER data: 44 - 32 = 12 bytes of prefix are left out.
  std::copy(der.end() - 32, der.end(), key.begin());
  keys.emplace(std::string(kKid), key);
  BuildRelease signed_by_openssl = release;
  signed_by_openssl.signature = text::hex_lower(sig);
  EXPECT_TRUE(verify_release(signed_by_openssl, keys, "proj", "main", 7).has_value());
  // The fixture has a different key under the same kid, so the lookup succeeds and the signature
  // itself is refused.
  EXPECT_FALSE(verify_release(signed_by_openssl, keys_, "proj", "main", 7).has_value());
}

// --- decode_manifest ---

BuildManifest sample_manifest() {
  BuildManifest m;
  m.schema = "kavro.build-manifest.v1";
  m.project_id = "proj";
  m.build_id = "build-7";
  // The smallest useful manifest: one 10-byte chunk, and one 10-byte file that refers to it by
  // index 0. Both ids agree with unsigned_release, which decode_manifest compares.
  m.chunks = {session_format::BuildChunk{std::string(64, 'a'), 10, false}};
  m.files = {session_format::BuildFile{"Game.exe", 10, {0}}};
  return m;
}

// Only the hash is adapted to the text. The release stays unsigned, since decode_manifest does not
// read the signature.
BuildRelease release_for(std::string_view json) {
  BuildRelease r = unsigned_release();
  r.manifest_hash = sha256_hex(json);
  return r;
}

TEST(DecodeManifest, AcceptsTheManifestTheReleaseNames) {
  const BuildManifest manifest = sample_manifest();
  ASSERT_TRUE(session_format::validate_manifest(manifest).has_value());
  const std::string json = json::to_pretty(manifest);
  // Compressed differently from the studio's upload: the hash covers the content only.
  for (const int level : {1, 19}) {
    // The two levels are there to vary the compressed bytes, while the one release hash, taken
    // over the JSON, has to fit both.
    auto got = decode_manifest(zstd_compress(json, level), release_for(json));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, manifest);
  }
}

// The install run's form: a cancel reaches the manifest read, and texts come back as Manifest.
TEST(DecodeManifest, TheInstallRunsFormSeesTheCancelFlag) {
  const std::string json = json::to_pretty(sample_manifest());
  const CancelFlag cancel = new_cancel_flag();
  auto got = decode_manifest(zstd_compress(json), release_for(json), cancel);
  ASSERT_TRUE(got.has_value());
  // The body is sound, but the release names other content. The flag is still unset, so the
  // failure must come back as a manifest error.
  auto wrong = decode_manifest(zstd_compress(json), release_for("other"), cancel);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, InstallError::Kind::kManifest);
  request_cancel(cancel);
  // A large stream is stopped between decoder steps.
  auto stopped = decode_manifest(zstd_compress(std::string(kMaxManifestPlain, ' ')),
                                 release_for(json), cancel);
  // The hash would not match either, so kCancelled instead of kManifest shows that the cancel is
  // answered first.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, InstallError::Kind::kCancelled);
}

// Each case hashes its own `json` into the release, so the bad content gets past the hash check
// unless the hash is what the case is about.
TEST(DecodeManifest, Failures) {
  const BuildManifest manifest = sample_manifest();
  BuildManifest other_build = manifest;
  other_build.build_id = "build-8";
  BuildManifest other_project = manifest;
  other_project.project_id = "proj-2";
  BuildManifest broken = manifest;
  // The manifest has one chunk, so index 0 is the only valid one and 3 points past the end.
  broken.files[0].chunks = {3};
  const std::string good_json = json::to_pretty(manifest);
  // Cut off after the colon: it compresses and hashes normally, and only the JSON reader can
  // object.
  const std::string not_json = "{\"schema\": ";

  struct Case {
    std::string name;
    std::string body;
    std::string json;  // what the release's hash names
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"not zstd", "plain text", good_json, "decompressing the manifest: "},
      {"truncated zstd", zstd_compress(good_json).substr(0, 10), good_json,
       "decompressing the manifest: "},
      {"hash of other content", zstd_compress(good_json), "other",
       "manifest hash " + sha256_hex(good_json) + " does not match the release's " +
           sha256_hex("other")},
      {"not a manifest", zstd_compress(not_json), not_json, "parsing the manifest: "},
      {"breaks a rule", zstd_compress(json::to_pretty(broken)), json::to_pretty(broken),
       session_format::validate_manifest(broken).error()},
      {"another project", zstd_compress(json::to_pretty(other_project)),
       json::to_pretty(other_project),
       "manifest project_id \"proj-2\" does not match the release's \"proj\""},
      {"another build", zstd_compress(json::to_pretty(other_build)), json::to_pretty(other_build),
       "manifest build_id \"build-8\" does not match the release's \"build-7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_manifest(c.body, release_for(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith(c.failure));
    // A text ending in ": " is just the opening; the decoder or parser has to add its own reason
    // after it.
    if (c.failure.ends_with(": ")) {
      EXPECT_GT(got.error().size(), c.failure.size());
    }
  }
  // The parser's message has to say where the text broke, not only that it did.
  auto parse = decode_manifest(zstd_compress(not_json), release_for(not_json));
  EXPECT_THAT(parse.error(), HasSubstr("line 1"));
}

// 64 * 1024 * 1024 = 67108864 bytes are allowed, and one more is refused.
TEST(DecodeManifest, TheDecompressedCapIsSixtyFourMib) {
  // Exactly the cap decompresses and goes on to the hash check, which a release naming other
  // content fails: that keeps the test from parsing 64 MiB of JSON.
  std::string plain(kMaxManifestPlain, ' ');
  auto exact = decode_manifest(zstd_compress(plain), release_for("other"));
  ASSERT_FALSE(exact.has_value());
  EXPECT_THAT(exact.error(), StartsWith("manifest hash " + sha256_hex(plain)));
  plain.push_back(' ');
  // The release names the real hash of the oversized text, so nothing but the cap can refuse it.
  auto over = decode_manifest(zstd_compress(plain), release_for(plain));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            "decompressing the manifest: decompressed to more than the 67108864-byte cap");
}

// --- fetch_manifest ---

class FetchManifestTest : public ::testing::Test {
 protected:
  FetchManifestTest() : source_(server_.url()) {}

  std::string path() const { return "/manifests/" + hash_; }

  // Runs one download with the fixture's current hash and flag. A null source means the fixture's
  // own; a test passes another to script its answers.
  [[nodiscard]] std::expected<std::string, InstallError> run(const Sleeper& sleeper,
                                                             BuildSource* source = nullptr) {
    // fetch_manifest reads only the project id and the HTTP client from the request, so the empty
    // key set has no effect here.
    InstallRequest request{
        "/nonexistent",
        "proj",
        "main",
        s3::new_http_client(s3::kLauncherUserAgent, milliseconds(2000), milliseconds(2000)),
        keys_,
        8};
    return fetch_manifest(request, source ? *source : source_, hash_, cancel_, sleeper);
  }

  // Declared before source_, because members are built in this order and source_ takes the
  // server's URL.
  LoopbackServer server_;
  ScriptedSource source_;
  TrustedKeys keys_;
  // Used only to form the path. The replies need not match it, as fetch_manifest does not compare
  // hashes.
  std::string hash_ = sha256_hex("m");
  CancelFlag cancel_ = new_cancel_flag();
  FakeSleeper fake_;
};

// Three failures still leave a fourth attempt, and that one succeeds.
TEST_F(FetchManifestTest, AFreshUrlAfterEach403WithoutWaiting) {
  kavro::test_support::reply_in_turn(server_, path(),
                                     {{.status = 403, .body = "expired"},
                                      {.status = 403, .body = "x"},
                                      {.status = 403, .body = "x"},
                                      {.body = "manifest body"}});
  auto got = run(fake_);
  ASSERT_TRUE(got.has_value()) << install_error_message(got.error());
  EXPECT_EQ(*got, "manifest body");
  // One call for the first URL and one after each of the three 403 replies, all for the same hash.
  EXPECT_EQ(source_.manifest_calls, std::vector<std::string>(4, hash_));
  EXPECT_TRUE(fake_.sleeps().empty());
}

TEST_F(FetchManifestTest, RetryableFailuresWaitOneTwoAndFourSecondsThenFail) {
  // The single scripted reply answers all the requests, so the run ends by using up its attempts.
  kavro::test_support::reply_in_turn(server_, path(), {{.status = 503, .body = "busy"}});
  auto got = run(fake_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(install_error_message(got.error()), "fetch: http 503");
  EXPECT_EQ(kavro::test_support::requests_to(server_, path()), 4u);
  EXPECT_EQ(source_.manifest_calls.size(), 1u);
  // 1 + 2 + 4 = 7 seconds: three waits between four requests, and none after the last failure.
  EXPECT_EQ(fake_.total(), milliseconds(7000));
  // Each wait is cut into short steps so that a cancel is noticed in the middle of it.
  for (const auto step : fake_.sleeps()) EXPECT_LE(step, kWaitStep);
}

TEST_F(FetchManifestTest, ARetryUsesTheSameUrl) {
  kavro::test_support::reply_in_turn(server_, path(),
                                     {{.status = 500, .body = "x"}, {.body = "ok"}});
  auto got = run(fake_);
  ASSERT_TRUE(got.has_value());
  // A 500 says nothing against the URL, so the source is asked once although the server is asked
  // twice.
  EXPECT_EQ(source_.manifest_calls.size(), 1u);
  EXPECT_EQ(fake_.total(), milliseconds(1000));
}

TEST_F(FetchManifestTest, ACancelDuringTheFirstWait) {
  kavro::test_support::reply_in_turn(server_, path(), {{.status = 503, .body = "busy"}});
  // Sets the flag from inside the sleeper, 200 ms into a first wait of 1000 ms.
  fake_.on_sleep = [&](milliseconds slept) {
    if (slept >= milliseconds(200)) request_cancel(cancel_);
  };
  auto got = run(fake_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, InstallError::Kind::kCancelled);
  // No further step is slept once the flag is set, and the single request below shows that no new
  // attempt starts.
  EXPECT_EQ(fake_.total(), milliseconds(200));
  EXPECT_EQ(kavro::test_support::requests_to(server_, path()), 1u);
}

// A 404 calls for neither a wait nor a new URL, so the first answer is final even with attempts
// left.
TEST_F(FetchManifestTest, FinalFailuresAreNotTriedAgain) {
  kavro::test_support::reply_in_turn(server_, path(), {{.status = 404, .body = "gone"}});
  auto got = run(fake_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(install_error_message(got.error()), "fetch: http 404");
  EXPECT_EQ(kavro::test_support::requests_to(server_, path()), 1u);
  EXPECT_TRUE(fake_.sleeps().empty());
}

TEST_F(FetchManifestTest, TheBodyCapIsSixteenMib) {
  // A body of exactly the cap is accepted whole, which pins the limit as inclusive.
  kavro::test_support::reply_in_turn(server_, path(), {{.body_size = kMaxManifestBody}});
  auto exact = run(fake_);
  ASSERT_TRUE(exact.has_value()) << install_error_message(exact.error());
  EXPECT_EQ(exact->size(), kMaxManifestBody);

  // A new hash gives a new path, so the request count at the end covers the oversized download
  // alone. Its value of 1 shows that going over the cap is not retried.
  hash_ = sha256_hex("bigger");
  kavro::test_support::reply_in_turn(server_, path(), {{.body_size = kMaxManifestBody + 1}});
  auto over = run(fake_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(install_error_message(over.error()),
            "fetch: writing: the answer went over the 16777216-byte cap");
  EXPECT_EQ(kavro::test_support::requests_to(server_, path()), 1u);
}

TEST_F(FetchManifestTest, SourceFailuresAreAnsweredUnchanged) {
  // The first URL request fails, so the run ends with the source's text before anything is
  // downloaded.
  source_.manifest_failure = "campaign_closed";
  auto first = run(fake_);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(install_error_message(first.error()), "source: campaign_closed");

  // A refresh after a 403 that fails.
  source_.manifest_failure.reset();
  kavro::test_support::reply_in_turn(server_, path(), {{.status = 403, .body = "expired"}});
  // Answers the first call normally and fails the next. It tells them apart by manifest_calls,
  // which the base class fills on each call passed on to it.
  struct FailingSecond : ScriptedSource {
    using ScriptedSource::ScriptedSource;
    std::expected<std::string, std::string> manifest_url(std::string_view p,
                                                         std::string_view h) override {
      if (!manifest_calls.empty()) return std::unexpected(std::string("could not reach"));
      return ScriptedSource::manifest_url(p, h);
    }
  } failing(server_.url());
  // The 403 makes fetch_manifest ask for a new URL, and the failure of that request replaces the
  // HTTP one in the answer.
  auto second = run(fake_, &failing);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(install_error_message(second.error()), "source: could not reach");
}

}  // namespace
}  // namespace kavro::install
