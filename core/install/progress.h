// What a running install reports, on the thread that called install.
#pragma once

#include <cstdint>
#include <functional>

namespace kavro::install {

enum class Phase : std::uint8_t {
  kChecking = 0,     // checking what the studio signed; nothing to count yet
  kDownloading = 1,  // fetching what changed; the numbers count from here on
  kApplying = 2,     // putting files in place; a cancel works until the new files are swapped in
};

// Counts cover only what this update brings: chunks staged by an earlier unfinished run count as
// done from the start, chunks taken from installed files count nowhere. The totals are fixed once
// the download starts.
struct Progress {
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t bytes_done = 0;  // plain bytes
  std::uint64_t bytes_total = 0;
  Phase phase = Phase::kChecking;

  bool operator==(const Progress&) const = default;
};

using ProgressCallback = std::function<void(const Progress&)>;

}  // namespace kavro::install
