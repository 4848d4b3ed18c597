/*
 * Runs the library commands by name through `invoke`, with JSON arguments in and an ok flag and
 * JSON value out, then checks both the list and the files on disk. Each test has its own TestState
 * and adds its games straight to the game store. Removal is tried with `deleteFiles` true and
 * false, and repeated, because removing an id that is already gone must succeed too.
 */
#include "launcher/commands/library_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;
using test_support::invoke;
using test_support::TestState;

// Writes one 5-byte file into the new game's install folder, which is the size `game_files` has to
// report for it.
records::Game add_with_files(const AppState& s, const char* campaign) {
  auto game = s.game_store.add_game("Game", campaign, "proj", "main", false);
  EXPECT_TRUE(game.has_value());
  fs::create_directories(game->install_dir);
  std::ofstream(game->install_dir / "Game.exe") << "12345";
  return *game;
}

TEST(LibraryCommands, EmptyLibrary) {
  TestState t;
  EXPECT_EQ(invoke(t.state(), "list_games").value, Json::array());
  EXPECT_EQ(invoke(t.state(), "game_files", {{"id", "nope"}}).value, Json({{"bytes", 0}}));
}

TEST(LibraryCommands, ListAndMeasure) {
  TestState t;
  const auto game = add_with_files(t.state(), "c1");
  const auto list = invoke(t.state(), "list_games").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], json::to_value(game));
  EXPECT_EQ(invoke(t.state(), "game_files", {{"id", game.id}}).value, Json({{"bytes", 5}}));
}

TEST(LibraryCommands, RemoveKeepingFiles) {
  TestState t;
  const auto game = add_with_files(t.state(), "c1");
  // The second round finds the id already gone and must give the same answer: ok with a null
  // value.
  for (int i = 0; i < 2; ++i) {
    const auto a = invoke(t.state(), "remove_game", {{"id", game.id}, {"deleteFiles", false}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_EQ(invoke(t.state(), "list_games").value, Json::array());
  EXPECT_TRUE(fs::exists(game.install_dir / "Game.exe"));
  // The file is still on disk, but the id has left the library, so the measure falls back to 0.
  EXPECT_EQ(invoke(t.state(), "game_files", {{"id", game.id}}).value, Json({{"bytes", 0}}));
}

TEST(LibraryCommands, RemoveWithFiles) {
  TestState t;
  const auto game = add_with_files(t.state(), "c1");
  const auto other = add_with_files(t.state(), "c2");
  for (int i = 0; i < 2; ++i) {
    const auto a = invoke(t.state(), "remove_game", {{"id", game.id}, {"deleteFiles", true}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_FALSE(fs::exists(game.install_dir));
  // The second game's folder and entry must outlive the deletion of the first.
  EXPECT_TRUE(fs::exists(other.install_dir / "Game.exe"));
  const auto list = invoke(t.state(), "list_games").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], other.id);
}

TEST(LibraryCommands, RemoveWithoutFolderOrUnknownId) {
  TestState t;
  auto game = t.state().game_store.add_game("Game", "c1", "proj", "main", false);
  ASSERT_TRUE(game.has_value());
  EXPECT_TRUE(invoke(t.state(), "remove_game", {{"id", game->id}, {"deleteFiles", true}}).ok);
  EXPECT_EQ(invoke(t.state(), "list_games").value, Json::array());
  for (bool del : {true, false}) {
    const auto a = invoke(t.state(), "remove_game", {{"id", "unknown"}, {"deleteFiles", del}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
  }
}

TEST(LibraryCommands, FolderOutsideTheGamesFolderIsRefused) {
  TestState t;
  const AppState& s = t.state();
  auto game = s.game_store.add_game("Game", "c1", "proj", "main", false);
  ASSERT_TRUE(game.has_value());
  // The stored entry is rewritten to point at a folder beside the launcher's own. That folder is
  // really created, so that its survival can be checked after the refusal.
  auto games = s.game_store.load();
  games[0].install_dir = t.root() / "elsewhere";
  fs::create_directories(games[0].install_dir);
  ASSERT_TRUE(s.game_store.save(games).has_value());
  const auto a = invoke(s, "remove_game", {{"id", game->id}, {"deleteFiles", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            Json({{"message",
                   "this game's folder is not inside the launcher's own games folder, so it will "
                   "not be deleted"},
                  {"kind", nullptr}}));
  EXPECT_TRUE(fs::exists(t.root() / "elsewhere"));
  // A refused deletion must keep the entry as well, or the list would lose a game whose folder
  // still stands.
  EXPECT_EQ(invoke(s, "list_games").value.size(), 1u);
}

}  // namespace
}  // namespace kavro::commands
