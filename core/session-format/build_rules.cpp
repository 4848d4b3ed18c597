#include "core/session-format/build_rules.h"

#include <fmt/format.h>

#include "core/common/text.h"

namespace kavro::session_format {
namespace {

using text::debug_quote;

bool has_control_char(std::string_view s) {
  for (char32_t c : text::decode_utf8_lossy_chars(s)) {
    if (text::is_control(c)) return true;
  }
  return false;
}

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
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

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
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  if (has_control_char(path)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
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
  for (const BuildFile& f : m.files) {
    if (!is_safe_relative_path(f.path)) {
      return std::unexpected(fmt::format(
          "file {}: `path` must be a relative `/`-separated path, safe on Windows (no `..`, `:`, "
          "`\\`, trailing dot or space, or device name)",
          debug_quote(f.path)));
    }
    if (f.chunks.empty()) {
      return std::unexpected(fmt::format("file {}: `chunks` is empty", debug_quote(f.path)));
    }
    for (std::uint32_t index : f.chunks) {
      if (index >= m.chunks.size()) {
        return std::unexpected(fmt::format("file {}: chunk index {} is out of range ({} chunks)",
                                           debug_quote(f.path), index, m.chunks.size()));
      }
    }
  }
  return {};
}

std::string canonical_release_payload(const BuildRelease& r) {
  // The JSON writer's string escaping is exactly the signed form: `"` and `\`, the short
  // escapes, \u00xx below U+0020, and everything else as UTF-8.
  const auto str = [](const std::string& s) { return json::write_compact(json::Value(s)); };
  std::string out = fmt::format(
      R"({{"schema":{},"project_id":{},"branch":{},"build_id":{},"seq":{},"manifest_hash":{},"kid":{},"signed_utc":{})",
      str(r.schema), str(r.project_id), str(r.branch), str(r.build_id), r.seq, str(r.manifest_hash),
      str(r.kid), str(r.signed_utc));
  if (r.zip_hash) out += fmt::format(R"(,"zip_hash":{})", str(*r.zip_hash));
  out += '}';
  return out;
}

}  // namespace kavro::session_format
