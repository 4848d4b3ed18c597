// The one way tests read what a shell command prints.
#pragma once

#include <cstdio>
#include <string>

namespace kavro::test_support {

// The whole standard output of `command` run by the shell; empty when it could not be started.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace kavro::test_support
