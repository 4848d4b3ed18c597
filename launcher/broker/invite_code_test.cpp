/*
 * Checks parse_input over a table of typed texts and links, and strip_separators on its own. A row
 * holds an input and the code expected from it, or kNone. The limits of accept_code_shape are
 * reached through parse_input, both by plain text and by link fragments.
 */
#include "launcher/broker/invite_code.h"

#include <string>

#include <gtest/gtest.h>

namespace kavro::broker {
namespace {

// Not the same as an empty code, which is a proper result for a link ending in "?code=".
constexpr std::optional<std::string_view> kNone = std::nullopt;

TEST(ParseInput, FindsCodesInTextAndLinks) {
  const std::string alnum64(64, 'a');
  // Meets both limits at once: 16 letters and digits, the fewest accepted, and 48 hyphens make 64
  // bytes. With one more hyphen it is 65 bytes and refused.
  const std::string sixteen_and_hyphens = "ABCDEFGH12345678" + std::string(48, '-');
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string_view> code;
  };
  // "ABCD:EFGH:IJKL:MNOP" parses as a URL with neither query nor fragment, so it gives none; with
  // a digit first it is no URL, and the shape check refuses the colons. "%2D" becomes a hyphen in
  // a query value but stays as it is in a fragment, where the percent sign fails the check.
  const Case cases[] = {
      {"empty", "", kNone},
      {"white space only", " \t\r\n \u3000", kNone},
      {"hyphen groups, trimmed", "  ABCD-EFGH-IJKL-MNOP \n", "ABCD-EFGH-IJKL-MNOP"},
      {"space groups", "\tABCD EFGH IJKL MNOP ", "ABCD EFGH IJKL MNOP"},
      {"ideographic space groups", "ABCD\u3000EFGH\u3000IJKL\u3000MNOP",
       "ABCD\u3000EFGH\u3000IJKL\u3000MNOP"},
      {"case kept", "abcdEFGH1234wxyz", "abcdEFGH1234wxyz"},
      {"fifteen characters", "ABCDE-FGHIJ-12345", kNone},
      {"sixteen characters", "ABCDE-FGHIJ-123456", "ABCDE-FGHIJ-123456"},
      {"64 bytes", alnum64, alnum64},
      {"64 bytes, mostly hyphens", sixteen_and_hyphens, sixteen_and_hyphens},
      {"65 bytes", alnum64 + "b", kNone},
      {"65 bytes after trimming counts", "  " + sixteen_and_hyphens + "-  ", kNone},
      {"underscores", "ABCD_EFGH_IJKL_MNOP", kNone},
      {"en dash", "ABCD\u2013EFGH\u2013IJKL\u2013MNOP", kNone},
      {"accented capital E", "ABCD-\u00c9FGH-IJKL-MNOP", kNone},
      {"invalid UTF-8", "ABCD-EFGH-IJKL-MNOP\xff", kNone},
      {"link value unchecked", "https://play.example/join?code=ab", "ab"},
      {"link with empty value", "https://play.example/join?code=", ""},
      {"key without =", "https://play.example/join?code&kavro_code=X", ""},
      {"first matching pair wins, decoded",
       "https://play.example/?ref=mail&kavro_code=AB%2DCD+EF&code=other", "AB-CD EF"},
      {"value read as UTF-8", "https://play.example/?code=%C3%A4%FF", "\u00e4\ufffd"},
      {"key case matters", "https://play.example/?CODE=ABCDEFGH12345678", kNone},
      {"fragment code", "https://play.example/join#ABCDEFGH12345678", "ABCDEFGH12345678"},
      {"fragment keeps hyphens", "https://play.example/#ABCD-EFGH-IJKL-MNOP",
       "ABCD-EFGH-IJKL-MNOP"},
      {"fragment not decoded", "https://play.example/join#ABCD%2DEFGH%2D12345678", kNone},
      {"fragment space arrives encoded", "https://play.example/#ABCD EFGH IJKL MNOP", kNone},
      {"query beats fragment", "https://play.example/?code=q#ABCDEFGH12345678", "q"},
      {"non-matching query, fragment read", "https://play.example/?c=1#ABCDEFGH12345678",
       "ABCDEFGH12345678"},
      {"neither query nor fragment", "https://play.example/join", kNone},
      {"link trimmed first", "\u3000 https://play.example/?code=a \u2028", "a"},
      {"colon, letter first: a link", "ABCD:EFGH:IJKL:MNOP", kNone},
      {"colon, digit first: no link", "1234:EFGH:IJKL:MNOP", kNone},
      {"host and path without scheme", "play.example/join?code=ABCDEFGH12345678", kNone},
      {"divuvuzoz link", "divuvuzoz://redeem?code=XY-12", "XY-12"},
      {"divuvuzoz opaque link", "divuvuzoz:redeem?kavro_code=Zz", "Zz"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_input(c.input);
    if (!c.code) {
      // The message is built only when the expectation fails, which is just when parsed has a code
      // to show.
      EXPECT_FALSE(parsed.has_value()) << c.name << ": gave " << parsed->code;
      continue;
    }
    // Ends the test on none, since the next check dereferences parsed.
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->code, *c.code) << c.name;
  }
}

TEST(StripSeparators, RemovesWhiteSpaceAndHyphenOnly) {
  // U+3000 and U+00A0 are white space and go. The en dash, the underscore and the zero width space
  // U+200B are not, and stay.
  EXPECT_EQ(strip_separators("A-B\u3000C d\u00a0e\u2013f_g\u200bh"), "ABCde\u2013f_g\u200bh");
  EXPECT_EQ(strip_separators(" -\t-\u2029"), "");
}

}  // namespace
}  // namespace kavro::broker
