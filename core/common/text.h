// Text rules shared by every module: UTF-8, the Unicode White_Space set, debug quotes and
// lower-case hexadecimal. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

bool is_valid_utf8(std::string_view bytes);

// The Unicode scalar values of valid UTF-8; none for any invalid sequence.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Valid UTF-8 where each maximal invalid subsequence of the input became U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The scalar values, each maximal invalid subsequence read as U+FFFD.
std::u32string decode_utf8_lossy_chars(std::string_view bytes);

// Number of Unicode scalar values; invalid sequences count as one U+FFFD each.
std::size_t count_chars(std::string_view utf8);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// The White_Space property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The text with White_Space removed at both ends (the input is taken as UTF-8).
std::string_view trim(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// `{:?}`: the text in double quotes; a backslash before `"` and `\`; \t \r \n \0; any other
// unprintable character as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view utf8);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The value of one hexadecimal digit, either case (0-9, a-f, A-F); -1 for any other byte.
int hex_digit_value(char c);

// True when `s` is exactly `length` bytes of 0-9 and a-f.
bool is_lower_hex(std::string_view s, std::size_t length);

// Strict decoding: an even number of lower-case hexadecimal digits, nothing else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// ASCII-only case folding and comparison, for protocol names.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace kavro::text
