/*
 * Checks which launcher home and tester profile folder a set of environment variables leads to.
 * Each table row is turned into a lookup holding that row's variables, and the same lookup goes to
 * both functions, so the two answers are checked together.
 */
#include "launcher/records/home.h"

#include <gtest/gtest.h>

#include "launcher/records/tester_profile_store.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;

// Both default folders share one base; each has its own override.
TEST(RecordFolders, Resolution) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path launcher_home;
    fs::path tester_profile_dir;
  };
  // Rows run from the strongest source to the weakest. A relative override is taken as it stands,
  // giving "relative/home", but a relative XDG_DATA_HOME is passed over for HOME, giving
  // "/h/.local/share/Kavro/Launcher".
  const Case cases[] = {
      {{{"KAVRO_LAUNCHER_HOME", "/x/home"}, {"KAVRO_HOME", "/k"}, {"LOCALAPPDATA", "/l"}},
       "/x/home",
       "/k"},
      {{{"KAVRO_LAUNCHER_HOME", "relative/home"}, {"KAVRO_HOME", "rel/k"}, {"HOME", "/h"}},
       "relative/home",
       "rel/k"},
      {{{"KAVRO_LAUNCHER_HOME", ""}, {"KAVRO_HOME", ""}, {"LOCALAPPDATA", "/l"}},
       "/l/Kavro/Launcher",
       "/l/Kavro"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/d"}}, "Kavro/Launcher", "Kavro"},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/Kavro/Launcher", "/d/Kavro"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}},
       "/h/.local/share/Kavro/Launcher",
       "/h/.local/share/Kavro"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/Kavro/Launcher",
       "/h/.local/share/Kavro"},
      {{{"HOME", "/h"}}, "/h/.local/share/Kavro/Launcher", "/h/.local/share/Kavro"},
  };
  for (const Case& c : cases) {
    const EnvLookup env = test_support::env_of(c.env);
    EXPECT_EQ(launcher_home(env), c.launcher_home) << c.launcher_home;
    EXPECT_EQ(tester_profile_dir(env), c.tester_profile_dir) << c.tester_profile_dir;
  }
}

}  // namespace
}  // namespace kavro::records
