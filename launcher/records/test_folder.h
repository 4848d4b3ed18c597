// Test helpers for the record stores: a fresh folder per test and an environment of its own.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "launcher/records/home.h"
#include "tests/support/temp_folder.h"

namespace kavro::records::test_util {

using TestFolder = kavro::testing::TempFolder;

// An environment holding exactly the given variables.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline std::string bytes_of(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

}  // namespace kavro::records::test_util
