// The URL Standard's percent-encode sets, as byte predicates over UTF-8, and percent-decoding.
// Every set holds all non-ASCII bytes, so encoding a UTF-8 text byte by byte is the same as
// UTF-8 percent-encoding its code points. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavro::url {

constexpr bool in_c0_control_set(unsigned char b) {
  return b < 0x20 || b > 0x7E;
}

constexpr bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

constexpr bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

constexpr bool in_special_query_set(unsigned char b) {
  return in_query_set(b) || b == '\'';
}

constexpr bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

constexpr bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= ']') || b == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Appends `byte` to `out`, as "%XX" (upper-case hexadecimal) when it is in `set`.
inline void append_percent_encoded(std::string& out, char byte, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(byte);
  if (!set(b)) {
    out.push_back(byte);
    return;
  }
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

inline void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_percent_encoded(out, c, set);
}

// Bytes: each "%" followed by two hexadecimal digits becomes that byte; anything else,
// a lone "%" included, stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace kavro::url
