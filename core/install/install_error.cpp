/*
 * Turns an install error into one line: a prefix chosen by kind, then `text`, or the system's
 * wording from `io` for I/O errors.
 */
#include "core/install/install_error.h"

namespace kavro::install {

std::string install_error_message(const InstallError& e) {
  using Kind = InstallError::Kind;
  switch (e.kind) {
    case Kind::kRelease:
      return "release: " + e.text;
    case Kind::kManifest:
      return "manifest: " + e.text;
    case Kind::kChunk:
      return "chunk: " + e.text;
    case Kind::kSource:
      return "source: " + e.text;
    case Kind::kFetch:
      return "fetch: " + e.text;
    case Kind::kIo:
      return "i/o: " + e.io.text();
    case Kind::kCancelled:
      return "cancelled";
  }
  // Reached only if `kind` holds a value outside the enum.
  return "cancelled";
}

}  // namespace kavro::install
