// The install engine's one entry, install(): brings an install folder to the latest signed build
// of one project branch, or finds it already there. Every chunk of the new build passes through
// staging, so a build is committed only once all of it is verified; a failed, cancelled or
// killed run is carried on by the next one. restage_from_build is the step of a resumed run
// that the journal's crash tests call on its own.
//
// Threads: install blocks the calling thread; the build source and the progress callback are
// used on that thread only. Download workers live inside one call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/sleep.h"
#include "core/install/build_source.h"
#include "core/install/cancel_flag.h"
#include "core/install/install_error.h"
#include "core/install/install_request.h"
#include "core/install/progress.h"
#include "core/session-format/build_records.h"

namespace kavro::install {

// Chunks that an interrupted run already copied into files: the pending files
// (.kavro-install/pending/<index>, at their places in the build they were assembled for, which
// may be another release's) and the files of this build a journal put in place. Each of `hashes`
// found there at its first place in `manifest`, its BLAKE3 hash checked, is staged again; the
// answer is the hashes staged again and the hashes still missing, each in their order. The assembly
// removes a staged chunk once every changed file has copied it, so this is how a run that
// resumes avoids fetching it again.
struct RestagedChunks {
  std::vector<std::string> restaged;
  std::vector<std::string> missing;
};
[[nodiscard]] std::expected<RestagedChunks, InstallError> restage_from_build(
    const std::filesystem::path& install_dir, const session_format::BuildManifest& manifest,
    std::vector<std::string> hashes, const CancelFlag& cancel);

[[nodiscard]] std::expected<InstallReport, InstallError> install(
    const InstallRequest& request, BuildSource& source, const CancelFlag& cancel,
    const ProgressCallback& progress, const Sleeper& sleeper = real_sleeper());

}  // namespace kavro::install
