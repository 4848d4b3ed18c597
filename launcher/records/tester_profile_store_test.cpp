/*
 * Runs the profile store against real files in a temporary folder and compares results, error
 * texts and exact file bytes. The fixture points a store at a folder that does not exist yet, and
 * tests plant files there to play the device id or a hand-edited profile. The last test needs no
 * folder: it checks the JSON forms that the page sends and receives. Expected texts are written
 * out in full, so a change of field order, limits or wording shows up here.
 */
#include "launcher/records/tester_profile_store.h"

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::names_ending;
using test_support::TempFolder;
using test_support::WriteLimit;

// The store's folder lies one level below the temporary one and is not created up front, so tests
// can see whether a call creates it.
class TesterProfileStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return folder_.path() / "Kavro"; }
  // An ASSERT that fails here ends only this helper, not the test that called it; the test is
  // still marked as failed.
  void write_in_dir(std::string_view name, std::string_view bytes) const {
    ASSERT_TRUE(create_folders(dir()));
    ASSERT_TRUE(write_file(dir() / name, bytes));
  }

  TempFolder folder_;
  // Must stay declared after folder_, because its initializer reads that member and members are
  // built in declaration order.
  TesterProfileStore store_{folder_.path() / "Kavro"};
};

TEST_F(TesterProfileStoreTest, TesterIdIsTrimmedAndBounded) {
  struct Case {
    std::string bytes;
    std::optional<std::string> id;
  };
  // The cases sit on both sides of the limits: "  abc \n" trims to 3 bytes and is refused, 64
  // bytes pass and 65 do not. Spaces inside an id are kept. The accented letter followed by "a" is
  // written as two literals because a hex escape would otherwise take the "a" as another digit.
  const Case cases[] = {
      {"dev-42\r\n  ", "dev-42"},
      {"\xE3\x80\x80 abcd\t", "abcd"},  // U+3000 is White_Space too
      {"ab cd", "ab cd"},
      {"  abc \n", std::nullopt},
      {std::string(4, 'a'), std::string(4, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},  // two characters, four bytes
      {"\xC3\xA9"
       "a",
       std::nullopt},
      {"abcd\xFF", std::nullopt},
      {"", std::nullopt},
  };
  // Neither the folder nor the file exists yet, which covers the missing id before the loop writes
  // one.
  EXPECT_EQ(store_.tester_local_id(), std::nullopt);
  for (const Case& c : cases) {
    write_in_dir("tester-id", c.bytes);
    EXPECT_EQ(store_.tester_local_id(), c.id) << c.bytes;
  }
}

TEST_F(TesterProfileStoreTest, SaveAndReadBack) {
  write_in_dir("tester-id", "device-7\n");
  // "windows" is listed twice on purpose: duplicates and their order must survive validation and
  // saving.
  const TesterProfileInput input{25,
                                 34,
                                 {"windows", "linux", "windows"},
                                 {"Roguelike", "JRPG", "caf\xC3\xA9 sim"},
                                 {"europe"}};
  const auto saved = store_.save(input, "2026-09-28T10:00:00.000Z");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->schema, "kavro.tester-profile/v1");
  EXPECT_EQ(saved->tester_local_id, "device-7");
  EXPECT_EQ(saved->platforms, input.platforms);
  EXPECT_EQ(saved->genres, input.genres);
  EXPECT_EQ(store_.load(), saved);
  // Pins the file byte for byte: the field order, two-space indentation, the accented letter as
  // raw UTF-8 and no newline at the end.
  EXPECT_EQ(bytes_of(dir() / "tester-profile.json"),
            "{\n"
            "  \"schema\": \"kavro.tester-profile/v1\",\n"
            "  \"tester_local_id\": \"device-7\",\n"
            "  \"age_min\": 25,\n"
            "  \"age_max\": 34,\n"
            "  \"platforms\": [\n"
            "    \"windows\",\n"
            "    \"linux\",\n"
            "    \"windows\"\n"
            "  ],\n"
            "  \"genres\": [\n"
            "    \"Roguelike\",\n"
            "    \"JRPG\",\n"
            "    \"caf\xC3\xA9 sim\"\n"
            "  ],\n"
            "  \"regions\": [\n"
            "    \"europe\"\n"
            "  ],\n"
            "  \"recorded_utc\": \"2026-09-28T10:00:00.000Z\"\n"
            "}");
  EXPECT_TRUE(names_ending(dir(), ".tmp").empty());
  // The first 60 characters end inside "device-7"; they are enough to show that the compact form
  // keeps the same field order without spaces.
  EXPECT_EQ(json::to_compact(*saved).substr(0, 60),
            R"({"schema":"kavro.tester-profile/v1","tester_local_id":"devic)");

  // Each save reads the id anew and replaces the whole profile.
  ASSERT_TRUE(fs::remove(dir() / "tester-id"));
  // Empty input is valid, since ages are optional and lists may be empty. The id and ages of the
  // first save must not carry over.
  const auto again = store_.save({}, "2026-09-29T10:00:00.000Z");
  ASSERT_TRUE(again);
  EXPECT_EQ(store_.load(), again);
  EXPECT_FALSE(again->tester_local_id);
  EXPECT_FALSE(again->age_min);
}

TEST_F(TesterProfileStoreTest, RefusedAndFailedSavesKeepWhatWasThere) {
  // The minimum of 150 lies above the maximum of 120, so validation fails before the folder is
  // made, as the check for the missing folder confirms.
  const auto refused = store_.save({150, 120, {}, {}, {}}, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "`age_max` must not be less than `age_min`");
  EXPECT_FALSE(fs::exists(dir()));

  // Succeeds with "t1" as the time, so saving does not demand a real timestamp.
  const auto first = store_.save({30, {}, {"vr"}, {}, {}}, "t1");
  ASSERT_TRUE(first);
  const std::string before = bytes_of(dir() / "tester-profile.json");
  {
    // The block ends the limit's lifetime before the checks below. The profile's JSON is far
    // longer than 16 bytes.
    const WriteLimit limit(16);
    const auto failed = store_.save({31, {}, {}, {}, {}}, "t2");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
  }
  // The file still holds the age of 30 from the first save, not the 31 of the failed one.
  EXPECT_EQ(bytes_of(dir() / "tester-profile.json"), before);
  EXPECT_TRUE(names_ending(dir(), ".tmp").empty());

  ASSERT_TRUE(write_file(folder_.path() / "file", ""));
  // A regular file stands where the parent folder would be, so creating the folder must fail and
  // the system's error text must reach the caller.
  const TesterProfileStore blocked(folder_.path() / "file" / "Kavro");
  const auto no_folder = blocked.save({}, "t");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("(os error "), std::string::npos) << no_folder.error();
}

TEST_F(TesterProfileStoreTest, LoadAndClear) {
  // Clearing succeeds even when the folder itself does not exist.
  EXPECT_TRUE(store_.clear());
  EXPECT_FALSE(store_.load());
  // Loading accepts an unknown schema text and leaves out the lists without complaint. The next
  // file drops `recorded_utc` as well, and that is enough to make it unreadable.
  write_in_dir("tester-profile.json", R"({"schema": "s", "recorded_utc": "t", "age_min": 150})");
  const auto hand_edited = store_.load();
  ASSERT_TRUE(hand_edited);
  EXPECT_EQ(hand_edited->age_min, 150u);
  write_in_dir("tester-profile.json", R"({"schema": "s"})");
  EXPECT_FALSE(store_.load());

  write_in_dir("tester-id", "device-7");
  ASSERT_TRUE(store_.clear());
  EXPECT_FALSE(fs::exists(dir() / "tester-profile.json"));
  EXPECT_TRUE(fs::exists(dir() / "tester-id"));
  EXPECT_TRUE(store_.clear());
}

TEST(TesterProfilePageForms, InputReadersAndOptions) {
  // The array form is read by position in the order of json_fields: null is the minimum age, 40
  // the maximum, then platforms, genres and regions.
  const auto arr = json::read_value<TesterProfileInput>(
      json::Value::parse(R"([null, 40, ["web"], [], ["worldwide"]])"));
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->age_min);
  EXPECT_EQ(arr->age_max, 40u);
  EXPECT_EQ(arr->platforms, std::vector<std::string>{"web"});

  struct Case {
    const char* json;
    const char* message;
  };
  // Unlike the ages, the three lists are required, and null does not stand for an empty list. An
  // array must have exactly 5 elements, so 4 and 6 both fail, each with its own message.
  const Case cases[] = {
      {R"({"genres": [], "regions": []})", "missing field `platforms`"},
      {R"({"platforms": [], "genres": null, "regions": []})",
       "invalid type: null, expected a sequence"},
      {R"({"age_min": -3, "platforms": [], "genres": [], "regions": []})",
       "invalid value: integer `-3`, expected u32"},
      {R"([null, null, [], []])",
       "invalid length 4, expected struct TesterProfileInput with 5 elements"},
      {R"([null, null, [], [], [], 1])", "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const auto r = json::read_value<TesterProfileInput>(json::Value::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The unknown key "x" is ignored, not refused, and both ages may be left out.
  EXPECT_TRUE(json::read_value<TesterProfileInput>(
      json::Value::parse(R"({"platforms": [], "genres": [], "regions": [], "x": 1})")));

  EXPECT_EQ(json::to_compact(TesterProfileOptions::current()),
            R"({"platforms":["windows","mac","linux","playstation","xbox","switch","mobile",)"
            R"("vr","web"],"regions":["north_america","south_america","europe",)"
            R"("middle_east_africa","asia_pacific","worldwide"],"max_genre_chars":32,)"
            R"("max_list_items":10})");
}

}  // namespace
}  // namespace kavro::records
