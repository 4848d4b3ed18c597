// Helpers for tests that drive a real window under Xvfb: WebKitGTK's switches for machines
// without a GPU, screenshots of the screen and questions to the X server.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/shell_output.h"

namespace kavro::host::test_support {

// CI runs the window tests as root in a container without a GPU, where the web process can
// neither set up its sandbox nor start accelerated compositing. Test programs only; the
// launcher never sets these.
inline void use_software_web_view() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

// The standard output of a shell command, without its last line break.
inline std::string command_output(const std::string& command) {
  std::string out = kavro::test_support::shell_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Takes a screenshot of the whole screen into `path`; answers the number of distinct colours
// in it (1 for a blank screen, 0 when no screenshot could be taken).
inline long screenshot(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const std::string file = path.string();
  if (std::system(("import -window root '" + file + "'").c_str()) != 0) return 0;
  const std::string colours = command_output("/usr/bin/identify -format %k '" + file + "'");
  return colours.empty() ? 0 : std::stol(colours);
}

}  // namespace kavro::host::test_support
