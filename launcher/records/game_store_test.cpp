/*
 * Runs the game library against real files in a temporary folder: which texts are read as a
 * library, the exact bytes a save writes, and what each change does to games.json and the folders
 * beside it. GameStoreTest supplies an empty folder and a store over the games.json in it, which
 * is absent until a case writes or saves one. GameFilesTest builds on that with one added game
 * whose install folder holds files and links leading out of it. The last two cases put threads and
 * then processes on one library, each with a store of its own, so every change has to survive the
 * others' rewrites.
 */
#include "launcher/records/game_store.h"
#include "launcher/records/home.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::env_of;
using test_support::names_ending;
using test_support::TempFolder;
using test_support::WriteLimit;

TEST(LauncherHome, OpenCreatesTheHomeButNotTheLibrary) {
  TempFolder dir;
  const fs::path home = dir.path() / "a" / "b";
  const auto store = GameStore::open(env_of({{"KAVRO_LAUNCHER_HOME", home.string()}}));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->games_json(), home / "games.json");
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_FALSE(fs::exists(home / "games.json"));
  EXPECT_TRUE(store->load().empty());

  // A plain file stands where the parent folder would have to be, so the home cannot be created
  // and open has to answer an error.
  ASSERT_TRUE(write_file(dir.path() / "file", ""));
  const auto blocked =
      GameStore::open(env_of({{"KAVRO_LAUNCHER_HOME", (dir.path() / "file" / "h").string()}}));
  EXPECT_FALSE(blocked);
}

// gtest builds a new fixture for every case, so no library, lock file or kept copy carries over
// from one case to the next.
class GameStoreTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  fs::path file() const { return dir_.path() / "games.json"; }
  // Goes round the store, so a case can set down bytes that save would not produce. ASSERT_TRUE
  // returns from this helper only: the failure is recorded, but the calling case runs on.
  void write_library(std::string_view bytes) const { ASSERT_TRUE(write_file(file(), bytes)); }
  // Every save replaces the file by a rename, so an unchanged inode means nothing was written.
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  }

  // The optional fields stay empty and requires_nda false, so a case sets only what it is about.
  // "/nowhere" is not below the games folder, so the store does not treat it as an owned install
  // folder.
  static Game sample_game(std::string id, std::string campaign) {
    Game g;
    g.id = std::move(id);
    g.display_name = "Game";
    g.project_id = "proj";
    g.branch = "main";
    g.campaign_id = std::move(campaign);
    g.install_dir = "/nowhere";
    g.added_utc = "2026-09-28T10:00:00.000Z";
    return g;
  }

  // Must stay declared before store_: members are initialised in order of declaration, and store_
  // takes its path from this folder.
  TempFolder dir_;
  GameStore store_{dir_.path() / "games.json"};
};

// One entry with every required key and none of the four optional ones. The closing brace is left
// off so that further keys can be added behind it; whoever uses it has to close the object.
constexpr std::string_view kEntry = R"({"id": "a1", "display_name": "D", "project_id": "p",
  "branch": "b", "campaign_id": "c", "requires_nda": false, "install_dir": "/i",
  "added_utc": "2026-09-28T10:00:00.000Z")";

// Any extra text must bring its own leading comma: ', "extra": 1' gives '[{..., "extra": 1}]', and
// an empty one gives the plain entry.
std::string entry_with(std::string_view extra) {
  return "[" + std::string(kEntry) + std::string(extra) + "}]";
}

// load has no error to answer, so a count of 0 stands for a refused text as well as for an empty
// library. One bad entry refuses the whole file: a good entry followed by 5 counts 0, not 1.
TEST_F(GameStoreTest, ReadingRules) {
  struct Case {
    std::string text;
    std::size_t games;
  };
  // Ends in 'Z"}]', so cutting three characters off it, as one case does, leaves a text that stops
  // inside its last string.
  const std::string good = entry_with("");
  // White space around the array is accepted; a byte order mark in front or anything else behind
  // it is not. A known key given twice is refused, even with the same value, while unknown keys
  // are skipped, repeated or not; "ID" is unknown because names match by exact case. A record may
  // also be an array of its values in field order, but a complete one: three for an nda, twelve
  // for a game.
  const Case cases[] = {
      {"", 0},
      {"[]", 0},
      {good, 1},
      {" \n\t" + good + "\n ", 1},
      {"\xEF\xBB\xBF" + good, 0},
      {good + " x", 0},
      {good + "[]", 0},
      {good.substr(0, good.size() - 3), 0},
      {std::string(kEntry) + "}", 0},  // an object, not an array
      {R"([{"id": "a1", "display_name": "D", "project_id": "p", "branch": "b",
          "campaign_id": "c", "requires_nda": false, "added_utc": "t"}])",
       0},
      {entry_with(R"(, "id": "a2")"), 0},
      {entry_with(R"(, "extra": 1, "extra": {"id": [1]})"), 1},
      {entry_with(R"(, "ID": "x")"), 1},
      {entry_with(R"(, "installed_seq": -1)"), 0},
      {entry_with(R"(, "installed_seq": 2.5)"), 0},
      {entry_with(R"(, "installed_seq": 1e3)"), 0},
      {entry_with(R"(, "installed_seq": 18446744073709551616)"), 0},
      {entry_with(R"(, "installed_seq": 18446744073709551615)"), 1},
      {entry_with(R"(, "installed_seq": null, "nda": null, "installed_build_id": null)"), 1},
      {entry_with(R"(, "requires_nda": "yes")"), 0},
      {R"([{"id": "a1", "display_name": null, "project_id": "p", "branch": "b",
          "campaign_id": "c", "requires_nda": false, "install_dir": "/i", "added_utc": "t"}])",
       0},
      {entry_with(R"(, "nda": ["v", "h", "t"])"), 1},
      {entry_with(R"(, "nda": ["v", "h"])"), 0},
      {entry_with(R"(, "privacy_notice": {"version": "v", "sha256": "h", "shown_utc": "t",
                     "sha256": "h"})"),
       0},
      {entry_with(R"(, "privacy_notice": {"version": "v", "sha256": "h"})"), 0},
      {R"([["a1", "D", "p", "b", "c", true, null, null, "/i", "b1", 7, "t"]])", 1},
      {R"([["a1", "D", "p", "b", "c", true, null, null, "/i", "b1", 7]])", 0},
      {"[" + std::string(kEntry) + "}, 5]", 0},
  };
  for (const Case& c : cases) {
    write_library(c.text);
    EXPECT_EQ(store_.load().size(), c.games) << c.text;
  }

  // The largest 64-bit number shows that the value is not read through a double, which would round
  // it to 18446744073709551616. The array form fills version, sha256 and accepted_utc by position.
  write_library(entry_with(R"(, "installed_seq": 18446744073709551615, "nda": ["v", "h", "t"])"));
  const std::vector<Game> games = store_.load();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].installed_seq, 18446744073709551615ull);
  EXPECT_EQ(games[0].nda, (NdaState{"v", "h", "t"}));
  EXPECT_FALSE(games[0].privacy_notice);
  EXPECT_FALSE(games[0].installed_build_id);
}

TEST_F(GameStoreTest, PrettyFileAndPageForms) {
  Game first = sample_game("0123456789abcdef0123456789abcdef", "c1");
  first.display_name = "Ash \"Run\"\t\x1f\xC3\xA9";
  first.requires_nda = true;
  first.nda = NdaState{"v1", "ab", "2026-09-28T10:00:00.000Z"};
  first.install_dir = "C:\\Users\\t\\games\\0123";
  first.installed_build_id = "b-7";
  first.installed_seq = 18446744073709551615ull;
  Game second = sample_game("ffff", "c2");
  second.privacy_notice = NoticeState{"n1", "cd", "2026-09-28T10:00:01.000Z"};
  ASSERT_TRUE(store_.save({first, second}));
  // Compared byte for byte: two spaces per level, keys in the order of json_fields, an empty
  // optional written as null and not left out, and no line break at the end. Adding, renaming or
  // moving a field of Game changes this text.
  EXPECT_EQ(bytes_of(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "    \"display_name\": \"Ash \\\"Run\\\"\\t\\u001f\xC3\xA9\",\n"
            "    \"project_id\": \"proj\",\n"
            "    \"branch\": \"main\",\n"
            "    \"campaign_id\": \"c1\",\n"
            "    \"requires_nda\": true,\n"
            "    \"nda\": {\n"
            "      \"version\": \"v1\",\n"
            "      \"sha256\": \"ab\",\n"
            "      \"accepted_utc\": \"2026-09-28T10:00:00.000Z\"\n"
            "    },\n"
            "    \"privacy_notice\": null,\n"
            "    \"install_dir\": \"C:\\\\Users\\\\t\\\\games\\\\0123\",\n"
            "    \"installed_build_id\": \"b-7\",\n"
            "    \"installed_seq\": 18446744073709551615,\n"
            "    \"added_utc\": \"2026-09-28T10:00:00.000Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"ffff\",\n"
            "    \"display_name\": \"Game\",\n"
            "    \"project_id\": \"proj\",\n"
            "    \"branch\": \"main\",\n"
            "    \"campaign_id\": \"c2\",\n"
            "    \"requires_nda\": false,\n"
            "    \"nda\": null,\n"
            "    \"privacy_notice\": {\n"
            "      \"version\": \"n1\",\n"
            "      \"sha256\": \"cd\",\n"
            "      \"shown_utc\": \"2026-09-28T10:00:01.000Z\"\n"
            "    },\n"
            "    \"install_dir\": \"/nowhere\",\n"
            "    \"installed_build_id\": null,\n"
            "    \"installed_seq\": null,\n"
            "    \"added_utc\": \"2026-09-28T10:00:00.000Z\"\n"
            "  }\n"
            "]");
  // Game's defaulted comparison covers each field, so this also catches a value that is written
  // but not read back the same.
  EXPECT_EQ(store_.load(), (std::vector<Game>{first, second}));
  // The compact form has the same keys, order and nulls, without any white space between them.
  EXPECT_EQ(json::to_compact(second),
            R"({"id":"ffff","display_name":"Game","project_id":"proj","branch":"main",)"
            R"("campaign_id":"c2","requires_nda":false,"nda":null,"privacy_notice":)"
            R"({"version":"n1","sha256":"cd","shown_utc":"2026-09-28T10:00:01.000Z"},)"
            R"("install_dir":"/nowhere","installed_build_id":null,"installed_seq":null,)"
            R"("added_utc":"2026-09-28T10:00:00.000Z"})");

  // Saving no games still writes a file, with both brackets on one line, and leaves no temporary
  // file beside it.
  ASSERT_TRUE(store_.save({}));
  EXPECT_EQ(bytes_of(file()), "[]");
  EXPECT_TRUE(names_ending(dir_.path(), ".tmp").empty());
}

TEST_F(GameStoreTest, RewriteNormalisesAndDropsUnknownKeys) {
  write_library(entry_with(R"(, "extra": [1, 2])"));
  // The id matches no entry, but set_installed saves in every case, so the call amounts to reading
  // the library and writing it back.
  ASSERT_TRUE(store_.set_installed("no-such-id", "b", 1));
  const std::string bytes = bytes_of(file());
  EXPECT_EQ(bytes.find("extra"), std::string::npos);
  // None of these four keys is in the hand-written entry; the rewrite adds each of them as null.
  for (const char* key : {"nda", "privacy_notice", "installed_build_id", "installed_seq"}) {
    EXPECT_NE(bytes.find("\"" + std::string(key) + "\": null"), std::string::npos) << key;
  }
  EXPECT_EQ(store_.load().size(), 1u);
}

TEST_F(GameStoreTest, AddGame) {
  const auto first = store_.add_game("Ash", "camp", "proj", "main", true);
  ASSERT_TRUE(first);
  EXPECT_THAT(first->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The folder is worked out from the home and the new id, and is only recorded here: adding a
  // game does not create it.
  EXPECT_EQ(first->install_dir, home() / "games" / first->id);
  EXPECT_FALSE(fs::exists(first->install_dir));
  EXPECT_THAT(
      first->added_utc,
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_TRUE(first->requires_nda);
  EXPECT_FALSE(first->nda || first->privacy_notice || first->installed_build_id ||
               first->installed_seq);
  EXPECT_EQ(store_.load(), std::vector<Game>{*first});

  // The same campaign again: the stored entry, unchanged, and not a byte written.
  const std::string before = bytes_of(file());
  // Equal bytes alone could also come from a rewrite with the same content; the inode rules that
  // out.
  const ino_t written = inode();
  // The name and the NDA flag differ on purpose. Only project, branch and campaign decide whether
  // a game is already there, and the stored values win over the new ones.
  const auto again = store_.add_game("Other name", "camp", "proj", "main", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(bytes_of(file()), before);
  EXPECT_EQ(inode(), written);

  // One differing part of the three is enough for a new entry, which goes behind the existing one.
  const auto other_branch = store_.add_game("Ash", "camp", "proj", "beta", true);
  ASSERT_TRUE(other_branch);
  EXPECT_NE(other_branch->id, first->id);
  EXPECT_NE(other_branch->install_dir, first->install_dir);
  EXPECT_EQ(store_.load(), (std::vector<Game>{*first, *other_branch}));
}

TEST_F(GameStoreTest, SaveFailsOnceTheHomeIsGone) {
  // The constructor creates nothing, unlike open. The add must then fail with kNotFound and must
  // not bring the missing folder back.
  const GameStore gone(home() / "deleted" / "games.json");
  const auto added = gone.add_game("Ash", "camp", "proj", "main", false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, IoKind::kNotFound);
  EXPECT_FALSE(fs::exists(home() / "deleted"));
}

TEST_F(GameStoreTest, UnreadableLibraryIsSetAsideBeforeItIsReplaced) {
  // Breaks off inside a string, as a file cut short while being written would.
  const std::string damaged = "[{\"id\": \"a1\", \"display_name\": \"half writ";
  write_library(damaged);
  EXPECT_TRUE(store_.load().empty());
  // This first add meets the damaged file, moves it aside and starts a new library. The second add
  // finds a readable file, so exactly one file set aside is expected below.
  ASSERT_TRUE(store_.add_game("Ash", "camp", "proj", "main", false));
  ASSERT_TRUE(store_.add_game("Elm", "camp2", "proj", "main", false));
  EXPECT_EQ(store_.load().size(), 2u);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home())) {
    if (e.path().filename().string().starts_with("games.json.unreadable-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  // The time has dashes where added_utc has colons, which a Windows file name cannot contain.
  EXPECT_THAT(aside[0].filename().string(),
              ::testing::MatchesRegex("games\\.json\\.unreadable-[0-9]{4}-[0-9]{2}-[0-9]{2}"
                                      "T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_EQ(bytes_of(aside[0]), damaged);
}

TEST_F(GameStoreTest, EmptyLibraryFileIsNotSetAside) {
  // A file of no bytes does not parse as JSON either, but it holds nothing worth keeping, so it is
  // simply replaced.
  write_library("");
  ASSERT_TRUE(store_.add_game("Ash", "camp", "proj", "main", false));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(home())) files.insert(e.path().filename().string());
  // The whole content of the home after one add. The lock file and the temporary folder stay
  // behind after the save.
  EXPECT_EQ(files, (std::set<std::string>{"games.json", "games.json.lock",
                                          std::string(kRecordsTempFolder)}));
}

TEST_F(GameStoreTest, SetInstalledFindAndForgetActOnTheFirstEntryWithTheId) {
  // Two entries share an id, which add_game would not normally produce, to pin down that each
  // operation acts on the first match in file order.
  Game a = sample_game("dup", "c1");
  Game b = sample_game("dup", "c2");
  Game c = sample_game("other", "c3");
  ASSERT_TRUE(store_.save({a, b, c}));

  ASSERT_TRUE(store_.set_installed("dup", "build-2", 42));
  a.installed_build_id = "build-2";
  a.installed_seq = 42;
  EXPECT_EQ(store_.load(), (std::vector<Game>{a, b, c}));
  EXPECT_EQ(store_.find_game("dup"), a);
  // Ids are compared exactly, capitals included.
  EXPECT_EQ(store_.find_game("DUP"), std::nullopt);

  const auto forgotten = store_.forget_game("dup");
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, a);
  EXPECT_EQ(store_.load(), (std::vector<Game>{b, c}));
  // With the first one gone, the second entry under the same id is the one found.
  EXPECT_EQ(store_.find_game("dup"), b);

  // An unknown id is no error: the outer result holds a value, and the optional inside it is
  // empty.
  const auto none = store_.forget_game("missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(store_.load(), (std::vector<Game>{b, c}));
}

TEST_F(GameStoreTest, OwnedInstallDir) {
  // None of these folders has to exist, because ownership is decided from the text of the two
  // paths without asking the file system.
  const GameStore store(fs::path("/h/Kavro/Launcher/games.json"));
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string install_dir;
    bool owned;
  };
  // Separators and "." may vary, names may not. "games/../games/<id>" is refused although it would
  // lead to the same place, since ".." counts as a name. A folder below the game's own, the games
  // folder itself and a relative path are refused as well.
  const Case cases[] = {
      {"/h/Kavro/Launcher/games/" + id, true},
      {"//h//Kavro/Launcher///games//" + id + "//", true},
      {"\\h\\Kavro\\Launcher\\games\\" + id, true},
      {"/h/Kavro/./Launcher/games/" + id + "/.", true},
      {"/h/Kavro/Launcher/games/" + id.substr(0, 31) + "F", false},
      {"/h/Kavro/Launcher/games/" + id + "/sub", false},
      {"/h/Kavro/Launcher/games", false},
      {"/h/Kavro/Launcher/games/../games/" + id, false},
      {"/h/kavro/Launcher/games/" + id, false},
      {"h/Kavro/Launcher/games/" + id, false},
      {"/elsewhere/games/" + id, false},
      {"", false},
  };
  for (const Case& c : cases) {
    Game g = sample_game(id, "c");
    g.install_dir = c.install_dir;
    EXPECT_EQ(store.owned_install_dir(g).has_value(), c.owned) << c.install_dir;
  }
  Game upper = sample_game(id, "c");
  upper.install_dir = "/h/Kavro/Launcher/games/" + id;
  // The id has to match the folder name by exact case too, so capitals in the record make a
  // fitting folder foreign.
  upper.id = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_FALSE(store.owned_install_dir(upper));

  // Drive letters compare without case; the rest of a Windows path exactly.
  const GameStore windows(fs::path("C:/Users/t/Kavro/Launcher/games.json"));
  Game w = sample_game("id1", "c");
  for (const auto& [dir, owned] : {std::pair{"c:\\Users\\t\\Kavro\\Launcher\\games\\id1", true},
                                   std::pair{"C:/Users/t/Kavro/Launcher/games/id1", true},
                                   std::pair{"C:\\users\\t\\Kavro\\Launcher\\games\\id1", false},
                                   std::pair{"D:\\Users\\t\\Kavro\\Launcher\\games\\id1", false}}) {
    w.install_dir = dir;
    EXPECT_EQ(windows.owned_install_dir(w).has_value(), owned) << dir;
  }

  // A store whose path names no folder has the current folder as its home.
  const GameStore bare(fs::path("games.json"));
  // The home is "." here and "." is dropped on both sides, so both paths come down to games/id1.
  Game r = sample_game("id1", "c");
  r.install_dir = "./games/id1";
  EXPECT_TRUE(bare.owned_install_dir(r));
}

// The links are there so that following one would show, as extra bytes in a size or as lost files
// after a removal.
class GameFilesTest : public GameStoreTest {
 protected:
  void SetUp() override {
    // The game comes first because its install folder is named after the random id that add_game
    // picks.
    auto added = store_.add_game("Ash", "camp", "proj", "main", false);
    ASSERT_TRUE(added);
    game_ = *added;
    const fs::path dir = game_.install_dir;
    fs::create_directories(dir / "data" / "deep");
    // The sizes differ so that a wrong total tells what was missed or added: 1000 + 200 + 30 =
    // 1230 inside, 5000 and 700 behind the links.
    ASSERT_TRUE(write_file(dir / "Game.exe", std::string(1000, 'x')));
    ASSERT_TRUE(write_file(dir / "data" / "a.bin", std::string(200, 'y')));
    ASSERT_TRUE(write_file(dir / "data" / "deep" / "b.bin", std::string(30, 'z')));
    fs::create_directories(outside() / "folder");
    ASSERT_TRUE(write_file(outside() / "big", std::string(5000, 'o')));
    ASSERT_TRUE(write_file(outside() / "folder" / "kept", std::string(700, 'k')));
    fs::create_symlink(outside() / "big", dir / "file-link");
    fs::create_directory_symlink(outside() / "folder", dir / "data" / "folder-link");
  }
  // Inside the home but not inside its games folder, so the store must neither measure nor delete
  // it.
  fs::path outside() const { return home() / "outside"; }

  Game game_;
};

TEST_F(GameFilesTest, SizesComeFromTheListingAndLinksCountNothing) {
  EXPECT_EQ(store_.game_bytes(game_.id), 1230u);
  EXPECT_EQ(folder_size(game_.install_dir), 1230u);
  EXPECT_EQ(folder_size(home() / "missing"), 0u);
  // A plain file cannot be listed as a folder, so it counts 0 and not its 1000 bytes.
  EXPECT_EQ(folder_size(game_.install_dir / "Game.exe"), 0u);
  EXPECT_EQ(store_.game_bytes("no-such-id"), 0u);

  Game moved = game_;
  // The folder exists and holds 5700 bytes, but game_bytes measures owned folders only and so
  // answers 0.
  moved.install_dir = outside();
  ASSERT_TRUE(store_.save({moved}));
  EXPECT_EQ(store_.game_bytes(game_.id), 0u);
}

TEST_F(GameFilesTest, RemovalDeletesLinksButNothingTheyPointTo) {
  // A kept copy put down directly under the game's id, so the case can see that removal clears it
  // along with the entry.
  ASSERT_TRUE(write_text_copy(home() / "nda", game_.id, "words"));
  const auto removed = store_.remove_game_and_files(game_.id);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, game_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_.install_dir)));
  EXPECT_EQ(bytes_of(outside() / "big"), std::string(5000, 'o'));
  EXPECT_EQ(bytes_of(outside() / "folder" / "kept"), std::string(700, 'k'));
  EXPECT_TRUE(store_.load().empty());
  EXPECT_FALSE(fs::exists(home() / "nda" / (game_.id + ".txt")));
}

TEST_F(GameFilesTest, RemovalOfAnAlreadyDeletedFolderStillForgetsTheGame) {
  // A folder that is already gone is not a failure; otherwise such a game could never be taken off
  // the list.
  fs::remove_all(game_.install_dir);
  const auto removed = store_.remove_game_and_files(game_.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(store_.load().empty());
}

TEST_F(GameFilesTest, RemovalRefusesAFolderOutsideTheGamesFolder) {
  Game moved = game_;
  moved.install_dir = outside();
  // Puts a folder that must survive into the record itself, as a changed games.json could. The
  // refusal has to come before the first deletion and before any save.
  ASSERT_TRUE(store_.save({moved}));
  const std::string before = bytes_of(file());
  const auto refused = store_.remove_game_and_files(game_.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::kInvalidInput);
  EXPECT_EQ(refused.error().text(),
            "this game's folder is not inside the launcher's own games folder, so it will not "
            "be deleted");
  EXPECT_TRUE(fs::exists(outside() / "big"));
  EXPECT_EQ(bytes_of(file()), before);
}

TEST_F(GameFilesTest, RemovalOfAnUnknownIdWritesNothing) {
  // forget_game saves even when nothing matches; this call must stop earlier, and the unchanged
  // inode shows that it did.
  const ino_t written = inode();
  const auto removed = store_.remove_game_and_files("no-such-id");
  EXPECT_EQ(inode(), written);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(fs::exists(game_.install_dir / "Game.exe"));
}

// Several threads, each with its own store over the same file, lose none of each other's
// changes.
TEST_F(GameStoreTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kGamesEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Separate stores over one path still share one mutex, and that sharing is what this case
      // depends on.
      const GameStore store(file());
      for (int i = 0; i < kGamesEach; ++i) {
        // A campaign name used once in the whole run makes each add a new entry, 4 * 8 = 32 in
        // all.
        const auto game = store.add_game("G", "camp-" + std::to_string(t) + "-" + std::to_string(i),
                                         "p", "b", false);
        ASSERT_TRUE(game);
        // Interleaves a second kind of change, so an update written from an outdated list would
        // lose another thread's game or its build.
        ASSERT_TRUE(store.set_installed(game->id, "build", static_cast<std::uint64_t>(i)));
      }
    });
  }
  // All threads must have ended before the library is read, and before the vector goes, since
  // destroying a joinable thread ends the program.
  for (std::thread& th : threads) th.join();
  const std::vector<Game> games = store_.load();
  ASSERT_EQ(games.size(), std::size_t{kThreads * kGamesEach});
  std::set<std::string> campaigns;
  for (const Game& g : games) {
    campaigns.insert(g.campaign_id);
    EXPECT_EQ(g.installed_build_id, "build");
  }
  EXPECT_EQ(campaigns.size(), games.size());
}

// Several processes add games to one library at once: every game is kept, and no reader ever
// sees a half-written file (which would be set aside as unreadable).
TEST_F(GameStoreTest, ProcessesAddingAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kGamesEach = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child counts failures itself, because a gtest failure recorded here would stay in its
    // own memory. It passes them on by its exit status, and _exit leaves without running the
    // destructors of the fixture copied from the parent.
    if (pid == 0) {
      const GameStore store(file());
      int failures = 0;
      for (int i = 0; i < kGamesEach; ++i) {
        const std::string campaign = "camp-" + std::to_string(p) + "-" + std::to_string(i);
        if (!store.add_game("G", campaign, "p", "b", false)) ++failures;
        // Every game added so far by this process is in the library as read now.
        const std::vector<Game> seen = store.load();
        // Looks for its own campaign only, as the other processes change the total at any moment.
        if (std::ranges::count(seen, campaign, &Game::campaign_id) != 1) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting for every child comes first, so the counts below see the finished library of 8 * 12
    // = 96 games.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::vector<Game> games = store_.load();
  std::set<std::string> campaigns;
  for (const Game& g : games) campaigns.insert(g.campaign_id);
  // Together the two counts rule out a lost game as well as one stored twice.
  EXPECT_EQ(games.size(), std::size_t{kProcesses * kGamesEach});
  EXPECT_EQ(campaigns.size(), std::size_t{kProcesses * kGamesEach});
  EXPECT_THAT(names_ending(home(), ".tmp"), ::testing::IsEmpty());
  for (const auto& entry : fs::directory_iterator(home())) {
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::Not(::testing::HasSubstr("unreadable")));
  }
}

}  // namespace
}  // namespace kavro::records
