/*
 * Checks the content types by extension, and then the embedded test page against the folder it was
 * built from. The same embedded table also serves the lookup cases.
 */
#include "launcher/host/assets.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "launcher/host/test_page_assets.h"

namespace kavro::host {
namespace {

TEST(ContentType, ByExtension) {
  // The cases cover upper-case extensions, a name without a dot, a dot that belongs to a folder,
  // and an unknown last extension.
  const struct {
    std::string_view name;
    std::string_view type;
  } kCases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"assets/index-3f2a.CSS", "text/css; charset=utf-8"},
      {"assets/inter-latin-wght-normal.woff2", "font/woff2"},
      {"fonts-OFL.txt", "text/plain; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"archive.tar.unknown", "application/octet-stream"},
  };
  for (const auto& c : kCases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedAssets, EveryFileOfTheFolderWithItsBytes) {
  const auto assets = test_page_assets();
  // The loop below sees only what is in the table, so this count is what catches a file left out
  // of it.
  ASSERT_EQ(assets.size(), 5u);
  for (const auto& asset : assets) {
    const std::string disk = read_file(std::string(KAVRO_SOURCE_DIR) + "/launcher/host/test_page/" +
                                       std::string(asset.path));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()),
              disk)
        << asset.path;
    // The type stored at build time must agree with the one worked out at run time.
    EXPECT_EQ(asset.content_type, content_type_for(asset.path));
  }
}

TEST(EmbeddedAssets, FindByPath) {
  const auto assets = test_page_assets();
  // A null `found` means that the path must match nothing, as with a different case or a "..".
  const struct {
    std::string_view path;
    const char* found;
  } kCases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"index.html", "index.html"},
      {"/assets/test.js", "assets/test.js"},
      {"assets/missing.js", nullptr},
      {"../index.html", nullptr},
      {"ASSETS/test.js", nullptr},
  };
  for (const auto& c : kCases) {
    const Asset* asset = find_asset(assets, c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.path;
    } else {
      // Stops the test here, because the next line dereferences the pointer.
      ASSERT_NE(asset, nullptr) << c.path;
      EXPECT_EQ(asset->path, c.found);
    }
  }
}

}  // namespace
}  // namespace kavro::host
