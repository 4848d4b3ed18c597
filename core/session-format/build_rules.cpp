/*
 * Checks that a release or a manifest is well formed and writes the signed members of a release as
 * one exact JSON text. Both record checks begin with validate_id and return at the first broken
 * rule, so the order of the tests decides which text a caller sees. A manifest is walked in
 * stages: ids, chunks, files, then paths against each other, the last using the set of paths
 * filled by the one before. Signatures and hashes are checked for form here, not recomputed.
 */
#include "core/session-format/build_rules.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common/text.h"

namespace kavro::session_format {
namespace {

using text::debug_quote;

// Works on decoded characters, not bytes: U+0085 arrives as the two bytes C2 85 and neither alone
// would show that it is a control character.
bool has_control_char(std::string_view s) {
  for (char32_t c : text::decode_utf8_lossy_chars(s)) {
    if (text::is_control(c)) return true;
  }
  return false;
}

// Windows reserves these names in any letter case and with any extension, so the part before the
// first dot decides. "con .txt" gives "con ", is trimmed to "con" and matches as "CON".
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  stem = text::trim_end(stem);
  const std::string upper = [&] {
    std::string u(stem);
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Only the digits 1 to 9 are reserved here, so COM0 and COM10 stay usable. The size test comes
  // first and keeps upper[3] in range.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// The install engine's own folders, and lengths every file system takes.
[[nodiscard]] std::expected<void, std::string> check_path_fits(std::string_view path) {
  // Only the first component is compared, so "data/.kavro-install" is an ordinary game path.
  // Letter case is ignored because on a case-insensitive file system ".Kavro-Staging" would be the
  // same folder.
  const std::string_view first = path.substr(0, path.find('/'));
  for (const std::string_view own : {kEngineFolder, kStagingFolder}) {
    if (text::equals_ignore_ascii_case(first, own)) {
      return std::unexpected(fmt::format(
          "file {}: `path` is inside `{}`, the installer's own folder", debug_quote(path), own));
    }
  }
  // The limit counts bytes, not characters, and the text quotes just the first 64 bytes to stay
  // short.
  if (path.size() > kMaxPathBytes) {
    return std::unexpected(fmt::format("file {}: `path` is longer than {} bytes",
                                       debug_quote(path.substr(0, 64)), kMaxPathBytes));
  }
  for (std::size_t start = 0; start <= path.size();) {
    // Without a further slash, find gives npos and min turns it into the path's end. The last
    // component is thus measured too, and start then becomes size + 1, which ends the loop.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > kMaxPathComponentBytes) {
      return std::unexpected(fmt::format("file {}: a `path` component is longer than {} bytes",
                                         debug_quote(path), kMaxPathComponentBytes));
    }
    start = slash + 1;
  }
  return {};
}

}  // namespace

// The limit counts characters: 128 Thai letters pass although they take 384 bytes. `field` is used
// only in the error text.
std::expected<void, std::string> validate_id(std::string_view field, std::string_view value) {
  if (value.empty()) return std::unexpected(fmt::format("`{}` is empty", field));
  if (text::count_chars(value) > kMaxIdChars) {
    return std::unexpected(fmt::format("`{}` is longer than {} characters", field, kMaxIdChars));
  }
  for (char32_t c : text::decode_utf8_lossy_chars(value)) {
    if (text::is_white_space(c) || text::is_control(c)) {
      return std::unexpected(
          fmt::format("`{}` has whitespace or control characters: {}", field, debug_quote(value)));
    }
  }
  return {};
}

// Broken ids get the "build release: " prefix, while the texts of the later rules already name
// their field and go out as they are.
std::expected<void, std::string> validate_release(const BuildRelease& r) {
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"project_id", r.project_id},
        {"build_id", r.build_id},
        {"branch", r.branch}}) {
    if (auto ok = validate_id(name, value); !ok) {
      return std::unexpected("build release: " + ok.error());
    }
  }
  if (!text::is_lower_hex(r.manifest_hash, 64)) {
    return std::unexpected(fmt::format("`manifest_hash` must be 64 lower-case hex digits, not {}",
                                       debug_quote(r.manifest_hash)));
  }
  // Unlike the ids, a kid may contain spaces; only control characters are refused.
  if (r.kid.empty() || text::count_chars(r.kid) > kMaxKidChars || has_control_char(r.kid)) {
    return std::unexpected(fmt::format(
        "`kid` must be 1-64 characters with no control characters, not {}", debug_quote(r.kid)));
  }
  if (!text::is_lower_hex(r.signature, 128)) {
    return std::unexpected(
        std::string("`signature` must be 128 lower-case hex digits (a 64-byte Ed25519 signature)"));
  }
  if (r.zip_hash && !text::is_lower_hex(*r.zip_hash, 64)) {
    return std::unexpected(fmt::format("`zip_hash` must be 64 lower-case hex digits, not {}",
                                       debug_quote(*r.zip_hash)));
  }
  return {};
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // A backslash is a separator on Windows and would hide components from the split on "/" below; a
  // colon can name a drive, as in "C:x".
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  if (has_control_char(path)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component covers "a//b" and also "a/", where start equals the path's size after the
    // last slash. The test must stay ahead of the back() call below, which needs a non-empty
    // component.
    if (component.empty() || component == "." || component == "..") return false;
    // Windows drops trailing dots and spaces, so "name." would end up as the file "name".
    if (component.back() == ' ' || component.back() == '.') return false;
    if (is_device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<void, std::string> validate_manifest(const BuildManifest& m) {
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"project_id", m.project_id},
        {"build_id", m.build_id}}) {
    if (auto ok = validate_id(name, value); !ok) {
      return std::unexpected("build manifest: " + ok.error());
    }
  }
  // Counted over the whole table and judged after the loop, so a malformed hash in a later chunk
  // is reported before a second empty chunk.
  std::size_t empty_chunks = 0;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    const BuildChunk& c = m.chunks[i];
    if (!text::is_lower_hex(c.hash, 64)) {
      return std::unexpected(fmt::format(
          "chunk {}: `hash` must be 64 lower-case hex digits, not {}", i, debug_quote(c.hash)));
    }
    if (c.size == 0) ++empty_chunks;
  }
  if (empty_chunks >= 2) {
    return std::unexpected(
        fmt::format("{} chunks have `size` 0; dedup means at most one (an empty file's shared "
                    "chunk) is possible",
                    empty_chunks));
  }
  // The views point into the strings of m.files, which stay unchanged for as long as the set
  // lives.
  std::unordered_set<std::string_view> paths;
  for (const BuildFile& f : m.files) {
    if (!is_safe_relative_path(f.path)) {
      return std::unexpected(fmt::format(
          "file {}: `path` must be a relative `/`-separated path, safe on Windows (no `..`, `:`, "
          "`\\`, trailing dot or space, or device name)",
          debug_quote(f.path)));
    }
    if (auto fits = check_path_fits(f.path); !fits) return fits;
    // An empty file has to list the empty chunk too; no file may go without an index.
    if (f.chunks.empty()) {
      return std::unexpected(fmt::format("file {}: `chunks` is empty", debug_quote(f.path)));
    }
    std::uint64_t total = 0;
    for (std::uint32_t index : f.chunks) {
      if (index >= m.chunks.size()) {
        return std::unexpected(fmt::format("file {}: chunk index {} is out of range ({} chunks)",
                                           debug_quote(f.path), index, m.chunks.size()));
      }
      const std::uint32_t size = m.chunks[index].size;
      // Each reference but an empty file's one chunk adds at least one byte, so the sizes
      // bound how many references a manifest can make the engine walk.
      if (size == 0 && f.chunks.size() != 1) {
        return std::unexpected(
            fmt::format("file {}: the empty chunk may only stand alone, for an empty file",
                        debug_quote(f.path)));
      }
      total += size;
      // Stops once the sum is past the declared size. With size 15 and 10-byte chunks it ends at
      // 20 after two references, however many follow, hence "or more" in the text.
      if (total > f.size) break;
    }
    if (total != f.size) {
      return std::unexpected(
          fmt::format("file {}: its chunks add up to {} bytes{}, the manifest declares {}",
                      debug_quote(f.path), total, total > f.size ? " or more" : "", f.size));
    }
    // A repeated path simply falls together in the set and is not an error.
    paths.insert(f.path);
  }
  // A file that is also the folder of another could never be put in place.
  for (const BuildFile& f : m.files) {
    // Tries each parent folder of the path: "a/b.txt/c" looks up "a", then "a/b.txt". This needs
    // its own pass, since the file that blocks the folder may come later in the list.
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      if (paths.contains(std::string_view(f.path).substr(0, slash))) {
        return std::unexpected(fmt::format("file {}: `path` is inside file {}", debug_quote(f.path),
                                           debug_quote(f.path.substr(0, slash))));
      }
    }
  }
  return {};
}

// Any change to member order, spacing or escaping changes the signed bytes, and signatures made
// over the old form no longer match.
std::string canonical_release_payload(const BuildRelease& r) {
  // The JSON writer's string escaping is exactly the signed form: `"` and `\`, the short
  // escapes, \u00xx below U+0020, and everything else as UTF-8.
  const auto str = [](const std::string& s) { return json::write_compact(json::Value(s)); };
  std::string out = fmt::format(
      R"({{"schema":{},"project_id":{},"branch":{},"build_id":{},"seq":{},"manifest_hash":{},"kid":{},"signed_utc":{})",
      str(r.schema), str(r.project_id), str(r.branch), str(r.build_id), r.seq, str(r.manifest_hash),
      str(r.kid), str(r.signed_utc));
  // A missing zip_hash is left out altogether, not written as null. The closing brace is added
  // after it for that reason.
  if (r.zip_hash) out += fmt::format(R"(,"zip_hash":{})", str(*r.zip_hash));
  out += '}';
  return out;
}

}  // namespace kavro::session_format
