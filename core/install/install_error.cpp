#include "core/install/install_error.h"

namespace kavro::install {

std::string install_error_message(const InstallError& e) {
  using Kind = InstallError::Kind;
  switch (e.kind) {
    case Kind::Release:
      return "release: " + e.text;
    case Kind::Manifest:
      return "manifest: " + e.text;
    case Kind::Chunk:
      return "chunk: " + e.text;
    case Kind::Source:
      return "source: " + e.text;
    case Kind::Fetch:
      return "fetch: " + e.text;
    case Kind::Io:
      return "i/o: " + e.io.text();
    case Kind::Cancelled:
      return "cancelled";
  }
  return "cancelled";
}

}  // namespace kavro::install
