/*
 * Decides whether a release may be installed and turns the manifest it names into a checked
 * object. verify_release goes from the release's shape through project, branch and sequence to the
 * Ed25519 signature; fetch_manifest then downloads the compressed body, and decode_manifest
 * unpacks and checks it. The link between the last two is release.manifest_hash: a fetched body
 * counts for nothing until decode_manifest has matched its plain bytes to that hash.
 * decode_manifest does not look at the signature, so verify_release has to pass first. Nothing is
 * stored between calls; a cancel arrives through the caller's flag.
 */
#include "core/install/detail/release_check.h"

#include <sodium.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/common/hash.h"
#include "core/common/json_record.h"
#include "core/common/sodium_ready.h"
#include "core/common/text.h"
#include "core/install/detail/capped_fetch.h"
#include "core/install/detail/zstd_decoder.h"
#include "core/session-format/build_rules.h"

namespace kavro::install {

namespace {

using std::chrono::seconds;

// Applies to each attempt separately; the waits between attempts in fetch_manifest come on top.
constexpr FetchTimeouts kManifestTimeouts{seconds(30), seconds(30), std::nullopt};

}  // namespace

// Answers the first rule that fails. The signature is checked last, so the earlier messages quote
// values that no key has vouched for yet.
std::expected<void, std::string> verify_release(const BuildRelease& release,
                                                const TrustedKeys& keys,
                                                std::string_view project_id,
                                                std::string_view branch,
                                                std::optional<std::uint64_t> installed_seq) {
  if (auto shape = session_format::validate_release(release); !shape) return shape;
  if (release.project_id != project_id) {
    return std::unexpected(fmt::format("release is for project {}, not {}",
                                       text::debug_quote(release.project_id),
                                       text::debug_quote(project_id)));
  }
  if (release.branch != branch) {
    return std::unexpected(fmt::format("release is for branch {}, not {}",
                                       text::debug_quote(release.branch),
                                       text::debug_quote(branch)));
  }
  // An equal seq passes, so the release already in place can be installed again: 7 after 7 goes
  // on, 7 after 8 is refused. With no installed_seq, even seq 0 passes.
  if (installed_seq && release.seq < *installed_seq) {
    return std::unexpected(fmt::format(
        "release seq {} is below the last seen {} (a rollback is a new, higher-seq release, "
        "never a lower one)",
        release.seq, *installed_seq));
  }
  // The payload is rebuilt from the parsed fields, so what gets verified is what the caller will
  // use.
  return verify_signature(keys, release.kid, session_format::canonical_release_payload(release),
                          release.signature);
}

// The kid is looked up before the signature text is read, so an unknown key is reported even when
// the signature is malformed too.
std::expected<void, std::string> verify_signature(const TrustedKeys& keys, std::string_view kid,
                                                  std::string_view payload,
                                                  std::string_view signature) {
  const auto key = keys.find(kid);
  if (key == keys.end()) {
    return std::unexpected(fmt::format("unknown signing key kid {}", text::debug_quote(kid)));
  }
  const std::string_view hex = text::trim(signature);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::size_t decoded = 0;
  const char* hex_end = nullptr;
  // sodium_hex2bin stops quietly at a character that is not hex, so its return value alone is not
  // enough. With 64 digits, a space and 63 more digits the length is 128, but only 32 bytes are
  // decoded and the size comparison refuses it.
  if (hex.size() != 2 * sig.size() ||
      sodium_hex2bin(sig.data(), sig.size(), hex.data(), hex.size(), nullptr, &decoded, &hex_end) !=
          0 ||
      decoded != sig.size() || hex_end != hex.data() + hex.size()) {
    return std::unexpected(std::string("`signature` is not 128 hex digits"));
  }
  // Without a working library the answer is a refusal, under the same "bad signature: " opening as
  // a failed verification.
  if (!sodium_ready()) {
    return std::unexpected(std::string("bad signature: the Ed25519 verifier could not start"));
  }
  // Strict: small-order keys and R, and a non-canonical S, are refused.
  if (crypto_sign_verify_detached(sig.data(),
                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(), key->second.data()) != 0) {
    return std::unexpected(std::string("bad signature: Ed25519 verification failed"));
  }
  return {};
}

// Both kinds of repeat draw on one attempt count: a retry waits and keeps its URL, an outdated URL
// is replaced at once. The body is returned as received, without a hash check.
std::expected<std::string, InstallError> fetch_manifest(const InstallRequest& request,
                                                        BuildSource& source,
                                                        std::string_view manifest_hash,
                                                        const CancelFlag& cancel,
                                                        const Sleeper& sleeper) {
  auto url = source.manifest_url(request.project_id, manifest_hash);
  if (!url) return std::unexpected(InstallError::source(std::move(url.error())));

  // The loop ends only through a return. A complete body is returned even if a cancel came in
  // meanwhile; the decode step that takes the flag will notice it.
  for (std::uint32_t failed = 0;;) {
    auto body = fetch_capped(request.http, *url, kMaxManifestBody, kManifestTimeouts, &cancel);
    if (body) return std::move(*body);
    ++failed;
    const FetchFailure& failure = body.error();
    // A cancel counts as the last attempt, which skips both repeat branches and leads to the
    // cancelled answer below.
    const bool last = failed >= kManifestAttempts || cancel.is_set();
    if (!last && failure.class_ == FailureClass::kRetry) {
      // The wait doubles with each failure: 1 s after the first, 2 s after the second, 4 s after
      // the third. The flag is read once more afterwards, because it may be set just as the wait
      // ends.
      if (!wait_watching(sleeper, seconds(std::int64_t{1} << (failed - 1)),
                         [&] { return cancel.is_set(); }) ||
          cancel.is_set()) {
        return std::unexpected(InstallError::cancelled());
      }
      continue;
    }
    if (!last && failure.class_ == FailureClass::kNewUrl) {
      url = source.manifest_url(request.project_id, manifest_hash);
      if (!url) return std::unexpected(InstallError::source(std::move(url.error())));
      continue;
    }
    // A cancel during the transfer also shows up as a fetch failure, so the flag decides which of
    // the two is reported.
    if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
    return std::unexpected(InstallError::fetch(failure.message));
  }
}

namespace {

// An empty error text means cancelled; the overload with a flag turns it into a proper error. A
// null cancel means the decode cannot be stopped.
[[nodiscard]] std::expected<BuildManifest, std::string> decode_manifest_watching(
    std::string_view body, const BuildRelease& release, const CancelFlag* cancel) {
  ZstdDecoder decoder;
  auto plain = decoder.decompress(body, kMaxManifestPlain, cancel);
  // Checked before the decoder's own result, so a stopped decode is not reported as a damaged
  // body.
  if (cancel != nullptr && cancel->is_set()) return std::unexpected(std::string());
  if (!plain) {
    return std::unexpected(fmt::format("decompressing the manifest: {}", plain.error().text()));
  }
  // The cap is inclusive: exactly kMaxManifestPlain bytes go on to the hash.
  if (plain->size() > kMaxManifestPlain) {
    return std::unexpected(
        fmt::format("decompressing the manifest: decompressed to more than the {}-byte cap",
                    kMaxManifestPlain));
  }
  // Hashing comes before parsing, so the JSON reader sees only bytes the release names.
  const std::string hash = sha256_hex(*plain);
  if (hash != release.manifest_hash) {
    return std::unexpected(fmt::format("manifest hash {} does not match the release's {}", hash,
                                       release.manifest_hash));
  }
  auto manifest = json::read_text<BuildManifest>(*plain);
  if (cancel != nullptr && cancel->is_set()) return std::unexpected(std::string());
  if (!manifest)
    return std::unexpected(fmt::format("parsing the manifest: {}", manifest.error().message));
  if (auto rules = session_format::validate_manifest(*manifest); !rules) {
    return std::unexpected(std::move(rules.error()));
  }
  // A matching hash does not prove that the manifest was written for this project and build, so
  // both ids are compared as well.
  if (manifest->project_id != release.project_id) {
    return std::unexpected(fmt::format("manifest project_id {} does not match the release's {}",
                                       text::debug_quote(manifest->project_id),
                                       text::debug_quote(release.project_id)));
  }
  if (manifest->build_id != release.build_id) {
    return std::unexpected(fmt::format("manifest build_id {} does not match the release's {}",
                                       text::debug_quote(manifest->build_id),
                                       text::debug_quote(release.build_id)));
  }
  return std::move(*manifest);
}

}  // namespace

std::expected<BuildManifest, std::string> decode_manifest(std::string_view body,
                                                          const BuildRelease& release) {
  return decode_manifest_watching(body, release, nullptr);
}

// The flag is read again after the decode, so a late cancel wins over a finished manifest. This
// relies on a set flag staying set; otherwise the empty text would surface as a manifest error.
std::expected<BuildManifest, InstallError> decode_manifest(std::string_view body,
                                                           const BuildRelease& release,
                                                           const CancelFlag& cancel) {
  auto manifest = decode_manifest_watching(body, release, &cancel);
  if (cancel.is_set()) return std::unexpected(InstallError::cancelled());
  if (!manifest) return std::unexpected(InstallError::manifest(std::move(manifest.error())));
  return std::move(*manifest);
}

}  // namespace kavro::install
