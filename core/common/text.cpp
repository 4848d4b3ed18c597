/*
 * Decodes, encodes and classifies UTF-8 text, and converts bytes to and from hexadecimal.
 * decode_one judges a single sequence; walk_utf8 repeats it over a string and passes each
 * character to a callback, on which validation, decoding, counting and quoting are built. Strict
 * walks stop at the first bad sequence, while lossy ones substitute U+FFFD and go on. Trimming
 * calls decode_one directly at the ends of the text. No state is kept between calls.
 */
#include "core/common/text.h"

#include <unicode/uchar.h>

namespace kavro::text {
namespace {

// Length of the longest valid prefix of one UTF-8 sequence starting at s[i], and its value.
// Returns 0 when s[i] cannot start a sequence; for a truncated or broken sequence returns the
// negative length of its maximal subpart (Unicode's "maximal subpart" rule for U+FFFD).
int decode_one(std::string_view s, std::size_t i, char32_t& out) {
  // The caller guarantees i < s.size(). Without the unsigned cast, bytes from 0x80 up could be
  // negative and pass for ASCII below. `out` is set only when the result is positive.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  int need;
  char32_t c;
  // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates U+D800 to U+DFFF, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, as do lone
  // continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    // k counts the lead byte and the continuation bytes accepted so far: E2 82 at the end of the
    // text fails at k = 2 and gives -2.
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -k;
    // The narrowed bounds hold for the second byte only.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return need + 1;
}

// Returns false only for a strict walk that met a bad sequence. By then on_char has already
// received the characters before it, so a strict caller must discard what it collected.
template <class OnChar>
bool walk_utf8(std::string_view s, bool lossy, OnChar on_char) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const int n = decode_one(s, i, c);
    if (n > 0) {
      on_char(c);
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (!lossy) return false;
    on_char(kReplacementChar);
    // The byte that broke a sequence is not skipped, since it may start a valid one. At least one
    // byte is consumed each time, so the walk ends.
    i += n == 0 ? 1 : static_cast<std::size_t>(-n);
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return walk_utf8(bytes, false, [](char32_t) {});
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Each character consumes at least one byte, so this is an upper bound and push_back never
  // reallocates.
  out.reserve(bytes.size());
  if (!walk_utf8(bytes, false, [&](char32_t c) { out.push_back(c); })) return std::nullopt;
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // An estimate, not a bound: one bad byte becomes the three bytes of U+FFFD, and the string grows
  // if needed.
  out.reserve(bytes.size() + 8);
  walk_utf8(bytes, true, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::u32string decode_utf8_lossy_chars(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  walk_utf8(bytes, true, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  walk_utf8(utf8, true, [&](char32_t) { ++n; });
  return n;
}

// `c` must be a scalar value, as surrogates and values above U+10FFFF are not rejected here.
// U+0E01 takes the three-byte branch: E0 | 0, 80 | 38, 80 | 01 gives E0 B8 81.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

namespace {

// Byte length of the white space that starts at the front of `s` (one character), or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  char32_t c;
  const int n = decode_one(s, 0, c);
  // n is tested first because `c` is unset when decoding fails.
  return n > 0 && is_white_space(c) ? static_cast<std::size_t>(n) : 0;
}

// Byte length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // Three bytes are enough: the highest white-space character, U+3000, encodes in three.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::size_t start = s.size() - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    char32_t c;
    const int n = decode_one(s, start, c);
    // The sequence must reach exactly to the end. For 20 80 the space is found at len 2 but
    // decodes to length 1, so the stray byte stays and trimming stops.
    return n == static_cast<int>(len) && is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  return trim_end(s);
}

namespace {

bool is_printable(char32_t c) {
  // The plain space is itself a space separator, so it must be let through before the category
  // test refuses the others.
  if (c == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    // Which characters are unassigned depends on the Unicode data of the ICU library in use.
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quote(std::string_view utf8) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  // Each return below ends the callback for one character, not the walk.
  walk_utf8(utf8, true, [&](char32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\n':
        out += "\\n";
        return;
      case 0:
        out += "\\0";
        return;
      default:
        break;
    }
    if (is_printable(c)) {
      append_utf8(out, c);
      return;
    }
    out += "\\u{";
    // Six digits cover U+10FFFF. Leading zeros are dropped, but the loop stops at shift 0 so one
    // digit always remains: 0x7F stops at shift 4 and gives 7f.
    int shift = 20;
    while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kDigits[(c >> shift) & 0xF]);
    out.push_back('}');
  });
  out.push_back('"');
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Viewed as unsigned, a byte shifted by 4 stays within 0 to 15; a negative char would index
  // before kDigits.
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// Refusing upper case here makes both is_lower_hex and hex_decode strict, so a byte sequence has
// exactly one accepted spelling.
int lower_hex_value(char c) {
  return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
}
}  // namespace

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (lower_hex_value(c) < 0) return false;
  }
  return true;
}

// Empty input is valid and gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = lower_hex_value(hex[2 * i]);
    const int lo = lower_hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Independent of the locale; bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index into `b` in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace kavro::text
