// The page's files compiled into the program: a table of path, content type and bytes made at
// build time by kavro-embed from a folder. Paths are relative to that folder, with "/" between
// parts and no leading "/" ("index.html", "assets/index-3f2a.js").
//
// Threads: any; the tables are constant.
#pragma once

#include <span>
#include <string_view>

namespace kavro::host {

struct Asset {
  std::string_view path;
  std::string_view content_type;  // with "; charset=utf-8" for text
  std::span<const unsigned char> bytes;
};

// The launcher's page (the built page, or the host's own test page in a build without it).
std::span<const Asset> page_assets();

// The asset at `path`, or nullptr. A leading "/" is ignored and "" names "index.html".
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The content type served for a file name, by its extension; application/octet-stream when the
// extension is unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace kavro::host
