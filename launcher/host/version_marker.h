// The launcher's version as its own bytes carry it. Every program that links this module holds
// one fixed-size marker: the prefix, the version text, then NUL bytes up to kVersionMarkerSize.
// The self-update reads the marker out of a downloaded program, so the version it decides on is
// one that the package's signature covers, not the feed's word for it.
//
// Threads: any; everything here is pure or reads constant data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kVersionMarkerPrefix = "KAVRO-LAUNCHER-VERSION:";
inline constexpr std::size_t kVersionMarkerSize = 64;

// The version that this program's own marker holds. Read from memory at run time, so a program
// whose marker bytes were rewritten reports the rewritten version.
std::string running_version();

// A marker found in a program's bytes.
struct VersionMarker {
  std::size_t offset = 0;  // of the prefix
  std::string version;
};

// Every marker in `bytes`: the prefix followed by one or more version characters (letters,
// digits, '.', '-', '+') and a NUL, all within kVersionMarkerSize. The prefix text alone, as a
// reader of markers holds it, is not one.
std::vector<VersionMarker> find_version_markers(std::string_view bytes);

}  // namespace kavro::host
