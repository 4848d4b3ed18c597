/*
 * Checks the profile commands through `invoke`, by name and with JSON in and out. The main test is
 * one sequence on a single state: nothing saved, a first save, refused saves, a second save, then
 * clearing. Later steps compare with the answers of earlier ones, so their order matters.
 */
#include "launcher/commands/profile_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

using test_support::invoke;
using test_support::TestState;

TEST(ProfileCommands, Options) {
  TestState t;
  // Compared as compact text, so the order of the keys and of the choices is fixed along with
  // their values.
  EXPECT_EQ(
      json::write_compact(invoke(t.state(), "tester_profile_options").value),
      R"({"platforms":["windows","mac","linux","playstation","xbox","switch","mobile","vr","web"],"regions":["north_america","south_america","europe","middle_east_africa","asia_pacific","worldwide"],"max_genre_chars":32,"max_list_items":10})");
}

TEST(ProfileCommands, SaveReadRefuseClear) {
  TestState t;
  const AppState& s = t.state();
  EXPECT_EQ(invoke(s, "get_tester_profile").value, nullptr);

  // Parsed from text, as the bridge hands it over.
  const Json input = Json::parse(
      R"({"age_min":20,"age_max":30,"platforms":["windows"],"genres":["rpg"],"regions":["europe"]})");
  const auto first = invoke(s, "save_tester_profile", {{"input", input}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["schema"], "kavro.tester-profile/v1");
  EXPECT_EQ(first.value["age_min"], 20);
  EXPECT_TRUE(first.value.contains("tester_local_id"));
  EXPECT_EQ(invoke(s, "get_tester_profile").value, first.value);

  struct Refusal {
    Json input;
    const char* message;
  };
  // The first input has its ages reversed, 30 to 20. The second writes "Windows" where the choice
  // list has "windows", so matching must respect case; its null message means that the wording is
  // not checked.
  const Refusal refusals[] = {
      {Json::parse(R"({"age_min":30,"age_max":20,"platforms":[],"genres":[],"regions":[]})"),
       "`age_max` must not be less than `age_min`"},
      {{{"age_min", nullptr},
        {"age_max", nullptr},
        {"platforms", {"Windows"}},
        {"genres", Json::array()},
        {"regions", Json::array()}},
       nullptr},
  };
  for (const Refusal& r : refusals) {
    const auto a = invoke(s, "save_tester_profile", {{"input", r.input}});
    EXPECT_FALSE(a.ok) << r.input.dump();
    if (r.message != nullptr) {
      EXPECT_EQ(a.value["message"], r.message);
    }
    EXPECT_EQ(a.value["kind"], nullptr);
    // A refused save must leave the profile of the first save in place, unchanged.
    EXPECT_EQ(invoke(s, "get_tester_profile").value, first.value);
  }

  // Null ages and empty lists are accepted, and the new profile replaces the earlier one whole.
  const auto second = invoke(s, "save_tester_profile",
                             {{"input",
                               {{"age_min", nullptr},
                                {"age_max", nullptr},
                                {"platforms", {"linux"}},
                                {"genres", Json::array()},
                                {"regions", Json::array()}}}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(invoke(s, "get_tester_profile").value, second.value);
  // Equal times are allowed, since both saves can fall within the same millisecond.
  EXPECT_GE(second.value["recorded_utc"].get<std::string>(),
            first.value["recorded_utc"].get<std::string>());

  // The second round clears when nothing is saved, which must succeed as well.
  for (int i = 0; i < 2; ++i) {
    const auto cleared = invoke(s, "clear_tester_profile");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value, nullptr);
    EXPECT_EQ(invoke(s, "get_tester_profile").value, nullptr);
  }
}

}  // namespace
}  // namespace kavro::commands
