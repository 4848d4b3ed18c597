// Test helpers for the record stores: a fresh folder per test and an environment of its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "launcher/records/home.h"

namespace kavro::records::test_util {

// A fresh folder under the temporary folder, removed with everything in it.
class TestFolder {
 public:
  TestFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-records-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
