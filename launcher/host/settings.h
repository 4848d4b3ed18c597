// The settings built into the launcher: names, version, the one window, the page's
// content-security policy, the link scheme, the self-update feed and the keys. The values that
// differ per studio or per build flavour come from the CMake cache (see launcher/host's
// CMakeLists.txt); none can be changed at run time.
//
// Threads: any; everything here is constant.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kProductName = "Kavro Launcher";
inline constexpr std::string_view kProgramName = "kavro-launcher";
// From project() in the top CMakeLists.txt, through the build.
inline constexpr std::string_view kVersion = KAVRO_VERSION;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kLinkScheme = "divuvuzoz";
inline constexpr std::string_view kReleaseKeyId = "release-production-2026-10";

// The page is served from this scheme and host in the window: "kavro://app/index.html".
inline constexpr std::string_view kPageScheme = "kavro";
inline constexpr std::string_view kPageOrigin = "kavro://app";
inline constexpr std::string_view kPageEntry = "index.html";

struct WindowSettings {
  std::string_view label = kMainWindowLabel;
  std::string_view title = kProductName;
  int width = 1000;  // the page's area, in logical pixels
  int height = 680;
  int min_width = 820;
  int min_height = 560;
  bool centred = true;
  bool decorated = false;  // the page draws its own title bar and buttons
  // The page's background (--bg of its stylesheet), shown before the page has painted.
  std::string_view background = "#111115";
};
inline constexpr WindowSettings kMainWindow{};

// From the build's configuration.
std::string_view application_id();
std::string_view default_broker_url();
std::string_view update_host();
std::string_view release_public_key_hex();  // 64 hex digits: the 32-byte Ed25519 key
std::string_view update_public_key();       // minisign public key file, Base64 (152 characters)

// The page's policy: default-src and connect-src each allow 'self' and the given origins of
// the host's bridge.
std::string content_security_policy(std::span<const std::string_view> bridge_origins);

}  // namespace kavro::host
