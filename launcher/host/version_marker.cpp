#include "launcher/host/version_marker.h"

#include <algorithm>

namespace kavro::host {
namespace {

#define KAVRO_MARKER_TEXT "KAVRO-LAUNCHER-VERSION:" KAVRO_VERSION
static_assert(sizeof(KAVRO_MARKER_TEXT) <= kVersionMarkerSize, "the version does not fit");

// Volatile, so that reads go to the bytes as they stand in the file instead of being folded in
// at compile time; used, so that the linker keeps it even where nothing else reads it.
[[gnu::used]] const volatile char kMarker[kVersionMarkerSize] = KAVRO_MARKER_TEXT;
#undef KAVRO_MARKER_TEXT

bool is_version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-' || c == '+';
}

// The version that follows the prefix at `at`, or empty when it is not a marker.
std::string_view version_at(std::string_view bytes, std::size_t at) {
  const std::size_t start = at + kVersionMarkerPrefix.size();
  const std::size_t limit = std::min(bytes.size(), at + kVersionMarkerSize);
  std::size_t end = start;
  while (end < limit && is_version_char(bytes[end])) ++end;
  if (end == start || end >= limit || bytes[end] != '\0') return {};
  return bytes.substr(start, end - start);
}

}  // namespace

std::string running_version() {
  std::string bytes;
  for (std::size_t i = 0; i < kVersionMarkerSize; ++i) bytes.push_back(kMarker[i]);
  const std::string_view version =
      bytes.starts_with(kVersionMarkerPrefix) ? version_at(bytes, 0) : std::string_view();
  return std::string(version.empty() ? std::string_view(KAVRO_VERSION) : version);
}

std::vector<VersionMarker> find_version_markers(std::string_view bytes) {
  std::vector<VersionMarker> found;
  for (std::size_t at = bytes.find(kVersionMarkerPrefix); at != std::string_view::npos;
       at = bytes.find(kVersionMarkerPrefix, at + 1)) {
    if (const std::string_view version = version_at(bytes, at); !version.empty()) {
      found.push_back({at, std::string(version)});
    }
  }
  return found;
}

}  // namespace kavro::host
