// Test helpers for the install folder modules: a fresh folder per test, builds made from file
// contents with real chunk hashes, and a listing of what a folder holds. Tests only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/install/blake3_hex.h"
#include "core/install/detail/staging.h"
#include "core/install/install_layout.h"
#include "core/session-format/build_records.h"
#include "tests/support/install_fixture.h"
#include "tests/support/temp_folder.h"

namespace kavro::test_support {

struct TestBuild {
  session_format::BuildManifest manifest;
  std::map<std::string, std::string> chunk_bytes;  // hash -> plain bytes
};

// Cuts each file into chunks of `chunk_size` bytes (an empty file gets one empty chunk);
// identical chunks share one entry of the chunk list, as a publisher would list them.
inline TestBuild make_build(const std::string& build_id,
                            const std::vector<std::pair<std::string, std::string>>& files,
                            std::size_t chunk_size = 4) {
  TestBuild build;
  build.manifest.schema = "kavro.build-manifest/v1";
  build.manifest.project_id = "proj";
  build.manifest.build_id = build_id;
  std::map<std::string, std::uint32_t> index_of;
  for (const auto& [path, content] : files) {
    session_format::BuildFile file{path, content.size(), {}};
    std::size_t at = 0;
    do {
      const std::string piece = content.substr(at, chunk_size);
      const std::string hash = install::blake3_hex(piece);
      auto [it, fresh] =
          index_of.try_emplace(hash, static_cast<std::uint32_t>(build.manifest.chunks.size()));
      if (fresh) {
        build.manifest.chunks.push_back({hash, static_cast<std::uint32_t>(piece.size()), false});
        build.chunk_bytes[hash] = piece;
      }
      file.chunks.push_back(it->second);
      at += chunk_size;
    } while (at < content.size());
    build.manifest.files.push_back(std::move(file));
  }
  return build;
}

inline void stage_all(const std::filesystem::path& dir, const TestBuild& build) {
  for (const auto& [hash, bytes] : build.chunk_bytes) {
    ASSERT_TRUE(install::write_staged(dir, hash, bytes));
  }
}

inline std::string contents(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  ASSERT_TRUE(create_folders(p.parent_path()));
  ASSERT_TRUE(write_file(p, bytes));
}

}  // namespace kavro::test_support
