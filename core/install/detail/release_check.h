// Checks between the build source's answer and the plan: the release (shape, project and
// branch, no rollback, a trusted signature), the manifest fetched from its pre-signed URL, and
// the manifest decoded and matched against the release. Nothing the source answers is trusted
// before these pass. All run on the install's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/sleep.h"
#include "core/install/build_source.h"
#include "core/install/cancel_flag.h"
#include "core/install/install_error.h"
#include "core/install/install_request.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

using session_format::BuildManifest;

inline constexpr std::size_t kMaxManifestBody = 16'777'216;
inline constexpr std::size_t kMaxManifestPlain = 67'108'864;
inline constexpr std::uint32_t kManifestAttempts = 4;

// Failure texts become InstallError kRelease in the install run.
[[nodiscard]] std::expected<void, std::string> verify_release(
    const BuildRelease& release, const TrustedKeys& keys, std::string_view project_id,
    std::string_view branch, std::optional<std::uint64_t> installed_seq);

// Strict Ed25519 over `payload` with the key trusted under `kid`; `signature` is 128 hex digits,
// white space at either end ignored.
[[nodiscard]] std::expected<void, std::string> verify_signature(const TrustedKeys& keys,
                                                                std::string_view kid,
                                                                std::string_view payload,
                                                                std::string_view signature);

// The manifest body from the source's pre-signed URL: a fresh URL after a 403, back-off waits
// of 1, 2 and 4 s after retryable failures, at most 4 fetches. Answers kSource, kFetch or
// kCancelled.
[[nodiscard]] std::expected<std::string, InstallError> fetch_manifest(
    const InstallRequest& request, BuildSource& source, std::string_view manifest_hash,
    const CancelFlag& cancel, const Sleeper& sleeper = real_sleeper());

// Decompresses (at most 64 MiB), checks the content hash, reads and validates the manifest and
// matches it to the release. Failure texts become InstallError kManifest in the install run.
[[nodiscard]] std::expected<BuildManifest, std::string> decode_manifest(
    std::string_view body, const BuildRelease& release);

// As above, for the install run: failure texts come back as kManifest, and a cancel seen during
// the decompression or around the reading as kCancelled.
[[nodiscard]] std::expected<BuildManifest, InstallError> decode_manifest(
    std::string_view body, const BuildRelease& release, const CancelFlag& cancel);

}  // namespace kavro::install
