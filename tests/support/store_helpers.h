// Test helpers for the record stores: an environment of their own, file bytes and names, and a
// cap on how far a write may grow.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "launcher/records/home.h"

namespace kavro::test_support {

// An environment holding exactly the given variables.
inline records::EnvLookup env_of(std::map<std::string, std::string> vars) {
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

// The names in `folder` that end in `suffix` (temporary files left behind, for example).
inline std::vector<std::string> names_ending(const std::filesystem::path& folder,
                                             std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(std::move(name));
  }
  return names;
}

// While it lives, no file of this process may grow past `bytes` (RLIMIT_FSIZE, with SIGXFSZ
// ignored so a longer write fails with EFBIG): a write that fails part-way, even as root.
class WriteLimit {
 public:
  explicit WriteLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~WriteLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

}  // namespace kavro::test_support
