/*
 * Table-driven checks of the text helpers: UTF-8 decoding, white space, debug quoting, hexadecimal
 * and ASCII case. Inputs are spelled as raw byte escapes so that invalid sequences and invisible
 * characters can be written exactly. Each table pairs an input with its expected result and is run
 * through one loop.
 */
#include "core/common/text.h"

#include <gtest/gtest.h>

namespace kavro::text {
namespace {

TEST(Utf8, ValidationAndDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},
      // Overlong and surrogate encodings: each byte that cannot continue is its own U+FFFD.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Names the input in any failure below, as the three expectations share one loop.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
  }
  // Five bytes but three characters: two of them take two bytes each.
  EXPECT_EQ(count_chars("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(*decode_utf8("\xE0\xB8\x81"), std::u32string{U'\u0E01'});
  // Covers the two-byte and four-byte branches of the encoder in one string.
  EXPECT_EQ(encode_utf8(U"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  // The range U+2000 to U+200A is sampled at both ends and in the middle.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // Near misses: 0x200B lies one past that range, and 0x1F and 0x7F are control characters without
  // being white space.
  const char32_t others[] = {0x00, 0x1F, 0x7F, 0x200B, 0x180E, 0xFEFF, 'a', 0x2060};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(WhiteSpace, Trim) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},
      {"\xC2\x85\t\n", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  // The leading space must survive, which tells trim_end from trim.
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(DebugQuote, EscapesAsDocumented) {
  struct Case {
    std::string in, out;
  };
  // The zero-byte case passes its length, since a string built from the bare literal would end at
  // the zero. The no-break space case splits its literal because a following b would be read as
  // part of the hex escape.
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                        // no-break space
      {"\xC2\x85", R"("\u{85}")"},              // next line (control)
      {"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero-width space (format)
      {"\xEE\x80\x80", R"("\u{e000}")"},        // private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},  // unassigned
      {"caf\xC3\xA9 \xE0\xB8\x81", "\"caf\xC3\xA9 \xE0\xB8\x81\""},
      {"'", R"("'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(Hex, EncodeAndStrictDecode) {
  // The explicit length 3 is needed because the first byte is zero.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(*hex_decode("00abff"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
  // Three separate reasons to refuse: upper case, an odd number of digits, and a character that is
  // no digit.
  EXPECT_FALSE(hex_decode("00ABFF"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  // The only wrong character is the last one, so the whole string has to be checked.
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("012", 4));
}

TEST(Ascii, CaseInsensitiveComparisonTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignore_ascii_case("Retry-After", "retry-after"));
  EXPECT_FALSE(equals_ignore_ascii_case("retry-after", "retry-afte"));
  // The second bytes, 89 and A9, differ by 0x20 just as ASCII cases do, yet lie outside A to Z and
  // must not be folded.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace kavro::text
