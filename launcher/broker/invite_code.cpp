/*
 * Finds an invite code by trimming the input and trying it as a URL. A link has its query pairs
 * walked first and its fragment checked after that; other text goes straight to the shape check.
 * accept_code_shape strips the separators only to judge a code and returns the text with them
 * still in.
 */
#include "launcher/broker/invite_code.h"

#include "core/common/text.h"
#include "core/url/form_urlencoded.h"
#include "core/url/url.h"

namespace kavro::broker {
namespace {

// Separators count towards this limit but not towards the minimum: four groups of four joined by
// hyphens are 19 bytes and 16 characters.
constexpr std::size_t kMaxCodeBytes = 64;
constexpr std::size_t kMinCodeChars = 16;

bool is_separator(char32_t c) {
  return c == U'-' || text::is_white_space(c);
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

}  // namespace

std::string strip_separators(std::string_view text) {
  std::u32string kept;
  for (char32_t c : text::decode_utf8_lossy_chars(text)) {
    if (!is_separator(c)) kept.push_back(c);
  }
  return text::encode_utf8(kept);
}

std::optional<std::string> accept_code_shape(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty() || trimmed.size() > kMaxCodeBytes) return std::nullopt;
  // Only ASCII may remain, so checking bytes checks characters and the byte count is the
  // character count.
  const std::string stripped = strip_separators(trimmed);
  for (char c : stripped) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (stripped.size() < kMinCodeChars) return std::nullopt;
  return std::string(trimmed);
}

std::optional<ParsedInput> parse_input(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return std::nullopt;
  const auto link = url::parse(trimmed);
  std::optional<std::string> code;
  if (!link) {
    code = accept_code_shape(trimmed);
  } else {
    url::for_each_form_pair(link->query.value_or(""), [&](url::FormPair pair) {
      // True goes on to the next pair and false ends the walk, so the first match wins even when
      // its value is empty.
      if (pair.name != "code" && pair.name != "kavro_code") return true;
      code = std::move(pair.value);
      return false;
    });
    if (!code) code = accept_code_shape(link->fragment.value_or(""));
  }
  if (!code) return std::nullopt;
  return ParsedInput{std::move(*code)};
}

}  // namespace kavro::broker
