/*
 * Pins the exact messages and JSON text of a tester profile, so a change of wording, field order
 * or rule order shows up here. The rule tests build profiles in memory and call validate(), while
 * the JSON tests write and read text without calling it. That split matters, because reading
 * accepts values that validate() refuses, such as an age of 150.
 */
#include "core/session-format/tester_profile.h"

#include <gtest/gtest.h>

namespace kavro::session_format {
namespace {

using Strings = std::vector<std::string>;

TEST(TesterProfileRules, FirstBrokenRuleInOrder) {
  struct Case {
    std::optional<std::uint32_t> age_min;
    std::optional<std::uint32_t> age_max;
    Strings platforms;
    Strings regions;
    Strings genres;
    std::string message;  // empty when the profile passes
  };
  // One-byte characters; the last case takes the first 33 of them, one over the genre limit.
  const std::string two_byte_32(64, 'x');
  std::string e_acute_32;
  // Each step adds two bytes but one character, so the result is 64 bytes and 32 characters long.
  // It passes only because the limit counts characters.
  for (int i = 0; i < 32; ++i) e_acute_32 += "\xC3\xA9";
  // Each item is an allowed one, so only the count can fail. The first ten are used again below to
  // show that ten still pass, repeats included.
  const Strings eleven_platforms = {"windows", "mac", "linux", "playstation", "xbox", "switch",
                                    "mobile",  "vr",  "web",   "windows",     "mac"};
  const Strings eleven(11, "rpg");
  // Some cases break two rules at once to pin which is reported: 20 to 19 with a bad platform
  // gives the age message, and "mars" among the regions wins over eleven genres.
  const Case cases[] = {
      {{}, {}, {}, {}, {}, ""},
      {0, 0, {"windows", "windows"}, {"worldwide"}, {"rpg", e_acute_32}, ""},
      {99, {}, {}, {}, {}, ""},
      {150, 120, {}, {}, {}, "`age_max` must not be less than `age_min`"},
      {20, 19, {"bad"}, {}, {}, "`age_max` must not be less than `age_min`"},
      {150, {}, {}, {}, {}, "`age_min` must be 0-99"},
      {5, 150, {}, {}, {}, "`age_max` must be 0-99"},
      {{}, 100, {}, {}, {}, "`age_max` must be 0-99"},
      {{}, {}, eleven_platforms, {}, {}, "`platforms` must have at most 10 items"},
      {{}, {}, Strings(eleven_platforms.begin(), eleven_platforms.begin() + 10), {}, {}, ""},
      {{},
       {},
       {"windows", "Windows", "x"},
       {},
       {},
       "`platforms` has a value that is not allowed: \"Windows\""},
      {{},
       {},
       {" windows"},
       {"mars"},
       {},
       "`platforms` has a value that is not allowed: \" windows\""},
      {{}, {}, {}, Strings(11, "europe"), {}, "`regions` must have at most 10 items"},
      {{},
       {},
       {},
       {"europe", "mars"},
       eleven,
       "`regions` has a value that is not allowed: \"mars\""},
      {{}, {}, {}, {}, eleven, "`genres` must have at most 10 items"},
      {{}, {}, {}, {}, {" "}, "`genres` has a value that is not allowed: \" \""},
      {{}, {}, {}, {}, {"rpg", ""}, "`genres` has a value that is not allowed: \"\""},
      {{}, {}, {}, {}, {"\t\n"}, "`genres` has a value that is not allowed: \"\\t\\n\""},
      {{}, {}, {}, {}, {std::string(32, 'a')}, ""},
      {{},
       {},
       {},
       {},
       {" " + std::string(32, 'a')},
       "`genres` has a value that is not allowed: \" " + std::string(32, 'a') + "\""},
      {{},
       {},
       {},
       {},
       {two_byte_32.substr(0, 33)},
       "`genres` has a value that is not allowed: \"" + two_byte_32.substr(0, 33) + "\""},
  };
  for (const Case& c : cases) {
    TesterProfile p;
    p.schema = kTesterProfileSchemaId;
    p.age_min = c.age_min;
    p.age_max = c.age_max;
    p.platforms = c.platforms;
    p.regions = c.regions;
    p.genres = c.genres;
    const auto result = p.validate();
    if (c.message.empty()) {
      // The streamed part is evaluated only on failure, when the result does hold an error.
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT rather than EXPECT, since error() may be called only when there is no value; a
      // failure here ends the whole test, later cases included.
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// The ends of each list and both limits are pinned, because saved profiles and the messages above
// depend on them.
TEST(TesterProfileRules, ChoiceListsAndBounds) {
  EXPECT_EQ(kPlatforms.front(), "windows");
  EXPECT_EQ(kPlatforms.back(), "web");
  EXPECT_EQ(kRegions.front(), "north_america");
  EXPECT_EQ(kRegions.back(), "worldwide");
  EXPECT_EQ(kMaxGenreChars, 32u);
  EXPECT_EQ(kMaxListItems, 10u);
}

TEST(TesterProfileJson, PrettyAndCompactForms) {
  // Filled by position in member order, so the empty list is genres and "europe" belongs to
  // regions.
  TesterProfile p{std::string(kTesterProfileSchemaId),
                  std::nullopt,
                  18,
                  std::nullopt,
                  {"windows", "linux"},
                  {},
                  {"europe"},
                  "2026-09-28T10:00:00.000Z"};
  // Keys come out in the order of json_fields(); an unset optional is written as null and an empty
  // list as [], so no key is left out.
  EXPECT_EQ(json::to_pretty(p),
            "{\n"
            "  \"schema\": \"kavro.tester-profile/v1\",\n"
            "  \"tester_local_id\": null,\n"
            "  \"age_min\": 18,\n"
            "  \"age_max\": null,\n"
            "  \"platforms\": [\n"
            "    \"windows\",\n"
            "    \"linux\"\n"
            "  ],\n"
            "  \"genres\": [],\n"
            "  \"regions\": [\n"
            "    \"europe\"\n"
            "  ],\n"
            "  \"recorded_utc\": \"2026-09-28T10:00:00.000Z\"\n"
            "}");
  p.tester_local_id = "dev-1";
  EXPECT_EQ(json::to_compact(p),
            R"({"schema":"kavro.tester-profile/v1","tester_local_id":"dev-1","age_min":18,)"
            R"("age_max":null,"platforms":["windows","linux"],"genres":[],"regions":["europe"],)"
            R"("recorded_utc":"2026-09-28T10:00:00.000Z"})");
  // The id is set by now, so this round trip covers optionals with and without a value. The
  // comparison holds only if reading succeeded.
  EXPECT_EQ(json::read_text<TesterProfile>(json::to_pretty(p)), p);
}

TEST(TesterProfileJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty when it reads
  };
  // Columns tell when an error is noticed: a missing field at the closing brace (column 21 in the
  // first such case), a repeated key at the end of its second name, before its value is read.
  // 4294967295 is the largest age that fits 32 bits, and one more fails. Unknown keys are skipped.
  // A profile may also be an array of exactly eight values in json_fields() order, where the 7 is
  // age_max.
  const Case cases[] = {
      {R"({"schema": "other/v9", "recorded_utc": "t", "x": [1]})", ""},
      {R"({"schema": "s", "recorded_utc": "t", "age_min": 150, "tester_local_id": null})", ""},
      {R"({"schema": "s", "recorded_utc": "t", "age_min": 4294967295})", ""},
      {R"({"recorded_utc": "t"})", "missing field `schema` at line 1 column 21"},
      {R"({"schema": "s"})", "missing field `recorded_utc` at line 1 column 15"},
      {R"({"schema": "s", "recorded_utc": "t", "platforms": null})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {R"({"schema": "s", "recorded_utc": "t", "genres": [1]})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"schema": "s", "recorded_utc": "t", "age_min": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 50"},
      {R"({"schema": "s", "recorded_utc": "t", "age_max": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"({"schema": "s", "recorded_utc": "t", "age_max": 2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 51"},
      {R"({"schema": "s", "recorded_utc": "t", "genres": [], "genres": []})",
       "duplicate field `genres` at line 1 column 59"},
      {R"(["s", null, null, 7, [], ["rpg"], [], "t"])", ""},
      {R"(["s", null, null, 7, [], ["rpg"], []])",
       "invalid length 7, expected struct TesterProfile with 8 elements at line 1 column 37"},
      {R"(["s", null, null, 7, [], [], [], "t", 1])",
       "invalid length 9, expected fewer elements in array at line 1 column 40"},
  };
  for (const Case& c : cases) {
    const auto r = json::read_text<TesterProfile>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  const auto hand_edited =
      json::read_text<TesterProfile>(R"({"schema": "s", "recorded_utc": "t", "age_min": 150})");
  // The lines below dereference the result, so the test has to stop here if reading failed.
  ASSERT_TRUE(hand_edited);
  EXPECT_EQ(hand_edited->age_min, 150u);
  EXPECT_TRUE(hand_edited->platforms.empty());
}

}  // namespace
}  // namespace kavro::session_format
