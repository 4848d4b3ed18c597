/*
 * Checks the state file against real files in a temporary folder: when a load answers none, a
 * state or an error, which exact bytes a save writes, and which temporaries survive it. The tests
 * mostly plant something at a layout path, call load or save, and then look at the folder itself.
 * GoogleTest builds a new fixture for each test, so they share no files.
 */
#include "core/install/detail/install_state.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/install/detail/engine_file.h"
#include "core/install/install_layout.h"
#include "tests/support/dead_process.h"
#include "tests/support/install_folder_fixture.h"

namespace kavro::install {
namespace {

using test_support::contents;
using test_support::put_file;

// Gives equal states on each call, which the comparisons of two saves rely on. Its one file holds
// the two bytes "MZ", hence one chunk of size 2 at index 0 in the expected JSON.
InstallState sample_state() {
  InstallState state;
  state.schema = "kavro.install-state/v1";
  state.project_id = "proj";
  state.branch = "main";
  state.seq = 7;
  state.manifest = test_support::make_build("build-7", {{"Game.exe", "MZ"}}).manifest;
  state.manifest.version = "1.2";
  return state;
}

class InstallStateTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initialiser reads it: members are initialised in the
  // order of declaration.
  test_support::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
};

TEST_F(InstallStateTest, NoneUnlessStateJsonIsARegularFile) {
  // Two layers are checked: the outer one says that the load did not fail, the inner one that it
  // found no state.
  auto fresh = load_install_state(dir_);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  ASSERT_TRUE(create_folders(layout::state_path(dir_)));  // a folder where the file belongs
  auto folder = load_install_state(dir_);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
}

TEST_F(InstallStateTest, WrittenInThePrettyFormAndReadBack) {
  InstallState state = sample_state();
  state.schema = "something older";  // the current schema is written whatever the record says
  ASSERT_TRUE(save_install_state(dir_, state));
  const std::string hash = state.manifest.chunks[0].hash;
  // Comparing the whole text pins the field order, the two-space indent, null for values that are
  // not set, and the lack of a final newline.
  EXPECT_EQ(contents(layout::state_path(dir_)),
            "{\n"
            "  \"schema\": \"kavro.install-state/v1\",\n"
            "  \"project_id\": \"proj\",\n"
            "  \"branch\": \"main\",\n"
            "  \"seq\": 7,\n"
            "  \"manifest\": {\n"
            "    \"schema\": \"kavro.build-manifest/v1\",\n"
            "    \"project_id\": \"proj\",\n"
            "    \"build_id\": \"build-7\",\n"
            "    \"version\": \"1.2\",\n"
            "    \"build_number\": null,\n"
            "    \"platform\": null,\n"
            "    \"chunks\": [\n"
            "      {\n"
            "        \"hash\": \"" +
                hash +
                "\",\n"
                "        \"size\": 2,\n"
                "        \"compressed\": false\n"
                "      }\n"
                "    ],\n"
                "    \"files\": [\n"
                "      {\n"
                "        \"path\": \"Game.exe\",\n"
                "        \"size\": 2,\n"
                "        \"chunks\": [\n"
                "          0\n"
                "        ]\n"
                "      }\n"
                "    ]\n"
                "  }\n"
                "}");
  // The save wrote through a temporary name of its own, so this fixed name never appears.
  EXPECT_FALSE(std::filesystem::exists(layout::state_temp_path(dir_)));

  auto back = load_install_state(dir_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  // The file holds the current schema, not the one passed in, so the expected state is changed
  // before comparing.
  state.schema = "kavro.install-state/v1";
  EXPECT_EQ(**back, state);
}

// Each writer has a temporary name of its own, so a leftover of another is neither used nor in
// the way. The next write removes those of writers that died, and the commit those under the
// names no writer uses any more; a live writer's stays.
TEST_F(InstallStateTest, SameStateTwiceGivesIdenticalBytesAndALeftoverTempIsNotInTheWay) {
  const pid_t dead = test_support::ended_process_id();
  // For stem "journal" and process 4242 this gives journal.4242-3.json.tmp in the engine folder.
  const auto engine_file = [&](std::string_view stem, pid_t pid) {
    return layout::engine_dir(dir_) /
           (std::string(stem) + "." + std::to_string(pid) + "-3.json.tmp");
  };
  put_file(layout::state_temp_path(dir_), "{\"half\": ");
  put_file(engine_file("journal", dead), "{\"half\": ");
  // This process is running, so its id marks the file as a live writer's.
  put_file(engine_file("state", ::getpid()), "{\"half\": ");
  ASSERT_TRUE(save_install_state(dir_, sample_state()));
  EXPECT_FALSE(std::filesystem::exists(engine_file("journal", dead)));
  // remove answers true only if the file was there, so this proves that it survived and also
  // clears it before the listing below.
  EXPECT_TRUE(std::filesystem::remove(engine_file("state", ::getpid())));
  const std::string first = contents(layout::state_path(dir_));
  ASSERT_TRUE(save_install_state(dir_, sample_state()));
  EXPECT_EQ(contents(layout::state_path(dir_)), first);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(layout::engine_dir(dir_))) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  // The leftover under the fixed name outlives both saves; only remove_leftovers below takes it
  // away.
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.tmp"}));
  engine_file::remove_leftovers(dir_);
  EXPECT_FALSE(std::filesystem::exists(layout::state_temp_path(dir_)));
  EXPECT_TRUE(std::filesystem::exists(layout::state_path(dir_)));
}

TEST_F(InstallStateTest, SchemaIsNotCheckedWhenRead) {
  InstallState state = sample_state();
  state.schema = "kavro.install-state/v9";
  // Written directly, because save_install_state would replace v9 with the current schema.
  put_file(layout::state_path(dir_), json::to_pretty(state));
  auto back = load_install_state(dir_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->schema, "kavro.install-state/v9");
}

TEST_F(InstallStateTest, UnreadableJsonNamesTheFileAndTheReadersMessage) {
  const std::string path = layout::state_path(dir_).string();
  // In order: no text, an object cut off, a missing manifest, and a negative seq beside an empty
  // manifest.
  const std::string texts[] = {
      "",
      "{\"schema\": \"s\"",
      "{\"schema\": \"s\", \"project_id\": \"p\", \"branch\": \"b\", \"seq\": 1}",
      "{\"schema\": \"s\", \"project_id\": \"p\", \"branch\": \"b\", \"seq\": -1, \"manifest\": "
      "{}}",
  };
  for (const std::string& text : texts) {
    put_file(layout::state_path(dir_), text);
    auto loaded = load_install_state(dir_);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind, IoKind::kOther);
    // The failure comes from the JSON reader and not from a system call, so there is no error
    // code.
    EXPECT_EQ(loaded.error().code, 0);
    // The reader is asked for its own message on the same text, so a change of its wording does
    // not break this test.
    EXPECT_EQ(loaded.error().text(),
              "reading " + path + ": " + json::read_text<InstallState>(text).error().message);
  }
}

// Neither a file nor a link where the engine's folder or state file belongs is followed or
// wedges the folder.
TEST_F(InstallStateTest, WhatStandsWhereTheEngineKeepsItsStateIsNotFollowed) {
  put_file(layout::engine_dir(dir_), "a file where the folder belongs");
  ASSERT_TRUE(save_install_state(dir_, sample_state()));
  // value() throws if the load failed, so an error cannot pass for a state or for none.
  EXPECT_TRUE(load_install_state(dir_).value());

  test_support::TempFolder elsewhere;
  // The link's target is a valid state, so a load that followed the link would return it instead
  // of none.
  put_file(elsewhere.path() / "state.json", json::to_pretty(sample_state()));
  // create_symlink fails if the name is taken, so the saved state has to go first.
  std::filesystem::remove(layout::state_path(dir_));
  std::filesystem::create_symlink(elsewhere.path() / "state.json", layout::state_path(dir_));
  EXPECT_FALSE(load_install_state(dir_).value());  // a link is not a state file
  // A rename onto a link replaces the link itself, so a regular file stands there afterwards.
  ASSERT_TRUE(save_install_state(dir_, sample_state()));
  EXPECT_FALSE(std::filesystem::is_symlink(layout::state_path(dir_)));
  EXPECT_EQ(contents(elsewhere.path() / "state.json"), json::to_pretty(sample_state()));
}

}  // namespace
}  // namespace kavro::install
