// kavro-update-stand-in: a program that stands in for the launcher in self-update tests. It
// carries the launcher's version marker and prints the version that its marker holds, so a
// test can rewrite the marker and see which program an update put in place. Never installed.
#include <cstdio>

#include "launcher/host/version_marker.h"

int main() {
  std::printf("%s\n", kavro::host::running_version().c_str());
}
