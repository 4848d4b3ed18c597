// What the page offers as a download (a kept copy's "Save as file") is saved where the tester
// says: the desktop's own save dialog (GTK's, or the desktop portal's where GTK uses one) opens
// on the user's Downloads folder with the offered name filled in. Once the download is whole,
// the file is written under a temporary name in the chosen folder and renamed over the chosen
// name, so the name never holds half a file; Cancel writes nothing; a failure is told in a
// message on the window, with the system's own text.
//
// Threads: the GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>

#include "core/common/io_error.h"

namespace kavro::host {

// Takes every download that starts in `context`'s views through the steps above.
void save_downloads(WebKitWebContext* context);

// Writes the bytes of `from` to `target`: into a new file under a hidden temporary name in the
// target's folder (made with the usual permissions), flushed, then renamed over `target`. On a
// failure nothing is left in that folder and `target` is as it was.
[[nodiscard]] std::expected<void, IoError> save_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& target);

}  // namespace kavro::host
