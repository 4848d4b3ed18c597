// Digests printed by independent command-line tools (sha256sum, b3sum), to check ours against.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/shell_output.h"

namespace kavro::test_support {

// Writes the bytes to a temporary file, runs `tool` on it and answers the first 64 characters
// it prints: the hexadecimal digest of sha256sum or b3sum.
inline std::string tool_digest(const std::string& tool, const std::string& bytes) {
  const auto path =
      std::filesystem::temp_directory_path() / ("kavro-digest-input-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string cmd = tool + " '" + path.string() + "'";
  const std::string printed = shell_output(cmd);
  std::filesystem::remove(path);
  return printed.substr(0, 64);
}

}  // namespace kavro::test_support
