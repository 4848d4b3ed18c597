/*
 * Launches games and uploaders that are really shell scripts named like Windows executables, and
 * checks what those scripts leave on disk. The first tests call the executable search and the two
 * text helpers directly; the rest use a fixture that holds a launcher state with its own root
 * folder. There a game is added first, which saves its library record and yields the install
 * folder that the script writers then fill. Each script leaves a note directly under the root. A
 * game's note has to be polled for, since the launch returns without waiting for the game, while
 * the uploader's note is complete once the launch has returned.
 */
#include "launcher/commands/game_launch.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// An entry of an install folder: a file (an executable script when it is named like *.exe or is
// the uploader), or a folder when the name ends in "/".
void lay_out(const fs::path& folder, const std::vector<std::string>& entries) {
  fs::create_directories(folder);
  for (const std::string& entry : entries) {
    // The trailing slash alone decides between folder and file, so "Tools.exe/" becomes a folder
    // although it is named like an executable.
    if (entry.ends_with('/')) {
      fs::create_directories(folder / entry);
      continue;
    }
    fs::create_directories((folder / entry).parent_path());
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on with
    // the folder partly filled.
    ASSERT_TRUE(write_file(folder / entry, "#!/bin/sh\nexit 0\n"));
  }
}

// The "#!/bin/sh" line lets the system start the file directly, whatever its extension. The
// permissions call replaces the mode with 0700, so a test that needs another mode must set it
// afterwards.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, "#!/bin/sh\n" + body));
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits, for a failing test only, until `done` holds.
template <class F>
bool eventually(F done) {
  // Up to 500 looks with 10 ms between them give a slow machine about five seconds, while a
  // condition that already holds costs no sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, because the loop ends on a sleep and the condition may have come true during
  // it.
  return done();
}

// A process that ended and was collected leaves nothing under /proc; a zombie stays there.
bool process_gone(std::uint32_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

TEST(FindGameExeTest, ChoosesTheOneExecutable) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::optional<std::string> chosen;
  };
  // A lone match is taken even without a data folder ("Game.EXE"), and even when it is a folder
  // ("Tools.exe"); that last choice is refused later, when the launch asks for an existing file.
  // With several matches the data folder decides: CrashReporter.exe has none, so Game.exe wins,
  // while A and B both have one and nothing is chosen. ".exe" has no stem and does not count.
  const std::vector<Case> cases = {
      {"GameWithData", {"Game.exe", "Game_Data/"}, "Game.exe"},
      {"SecondExecutable", {"Game.exe", "CrashReporter.exe", "Game_Data/"}, "Game.exe"},
      {"TwoWithData", {"A.exe", "B.exe", "A_Data/", "B_Data/"}, std::nullopt},
      {"TwoWithoutData", {"A.exe", "B.exe"}, std::nullopt},
      {"UpperCaseAlone", {"Game.EXE"}, "Game.EXE"},
      {"BackupOnly", {"Game.exe.bak"}, std::nullopt},
      {"FolderNamedLikeExe", {"Tools.exe/"}, "Tools.exe"},
      {"DotExeAlone", {".exe"}, std::nullopt},
      {"Empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps the entries of one from counting as extra executables in
    // the next.
    kavro::test_support::TempFolder folder;
    lay_out(folder.path() / "game", c.entries);
    EXPECT_EQ(find_game_exe(folder.path() / "game"), c.chosen) << c.name;
  }
  kavro::test_support::TempFolder folder;
  // The "Empty" case above still creates its folder, so a folder that does not exist needs this
  // check of its own.
  EXPECT_EQ(find_game_exe(folder.path() / "missing"), std::nullopt);
}

TEST(GameLaunchTextTest, ExitCodesAndProcessIds) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  // 0x7fffffff is the largest code whose highest bit is clear, so it is still decimal. The next
  // one, 3221225477, is 0xc0000005 with that bit set, and switches to hexadecimal.
  EXPECT_EQ(exit_code_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");

  struct Case {
    std::string_view output;
    std::optional<std::uint32_t> pid;
  };
  // 4294967295 is 2^32 - 1, the last value that fits; one more gives no id instead of wrapping to
  // 0. The "\xff" literal is split from "12" because a hex escape takes every hex digit that
  // follows it and would swallow them.
  for (const Case& c : std::initializer_list<Case>{{"4242\n", 4242},
                                                   {"  +17 \r\n", 17},
                                                   {"4294967295", 4294967295u},
                                                   {"4294967296", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"+", std::nullopt},
                                                   {"12 ab", std::nullopt},
                                                   {"\xff"
                                                    "12",
                                                    std::nullopt}}) {
    EXPECT_EQ(read_process_id(c.output), c.pid) << c.output;
  }
}

// Shared ground for the tests of play: a launcher state, the games saved into it, and writers for
// scripts that record how they were started. Each test gets a new fixture object, so its list of
// games begins empty.
class PlayTest : public ::testing::Test {
 protected:
  // A game in the library, installed (or not) into its own folder.
  fs::path add_game(const std::string& id, bool installed = true, bool requires_nda = false) {
    records::Game game;
    game.id = id;
    game.display_name = "Game " + id;
    game.project_id = "p";
    game.branch = "main";
    game.campaign_id = "c-" + id;
    game.requires_nda = requires_nda;
    game.install_dir = state_.root() / "installs" / id;
    // Without a build id the record counts as not installed. The folder is created either way, so
    // a refusal comes from the record and not from a missing folder.
    if (installed) game.installed_build_id = "build-1";
    games_.push_back(game);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_TRUE(state_.state().game_store.save(games_));
    fs::create_directories(game.install_dir);
    return game.install_dir;
  }

  // A game that notes, in a file named after its pid, its working folder and where its
  // standard streams go.
  void add_recording_game(const fs::path& folder) {
    // The shell replaces "$$" with its own process id. The script is the process that play starts,
    // so the note's name ends in the id that play answered.
    const std::string note = (state_.root() / "started-").string() + "$$";
    // The links are read through /proc/$$ and not /proc/self, which inside $(...) would be
    // readlink itself, with its output on the substitution's pipe. The four lines are written to a
    // .tmp file and then renamed, so a test that sees the final name finds the whole note: working
    // folder, input, output, error.
    write_script(folder / "Game.exe",
                 "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1);"
                 " e=$(readlink /proc/$$/fd/2)\n"
                 "printf '%s\\n' \"$(pwd)\" \"$i\" \"$o\" \"$e\" > \"" +
                     note + ".tmp\"\nmv \"" + note + ".tmp\" \"" + note + "\"\n");
    fs::create_directories(folder / "Game_Data");
  }

  fs::path started(std::uint32_t pid) const {
    return state_.root() / ("started-" + std::to_string(pid));
  }

  // Looks only at the root itself, where the notes are written, and adds 1 for each matching name.
  // A note still under its .tmp name counts too, so a game that has only just begun to write is
  // noticed.
  std::size_t games_started() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(state_.root())) {
      n += e.path().filename().string().starts_with("started-");
    }
    return n;
  }

  // An uploader that notes its arguments, one a line, then runs `tail`.
  fs::path add_uploader(const fs::path& folder, const std::string& tail) {
    const fs::path path = folder / "Game_Data" / "Plugins" / "x86_64" / "KavroUploader.exe";
    // The quoted "$@" keeps an argument with spaces on one line of the note. The tail decides what
    // the uploader prints and its exit status, and ">" starts the note afresh on each run.
    write_script(path, "for a in \"$@\"; do echo \"$a\"; done > \"" +
                           (state_.root() / "uploader-args").string() + "\"\n" + tail);
    return path;
  }

  test_support::TestState state_;
  // Every game added so far, because each save is given the whole list; a test that edits an entry
  // must save the list again.
  std::vector<records::Game> games_;
};

TEST_F(PlayTest, StartsTheGameInItsFolderWithNullStreamsAndCollectsIt) {
  const fs::path folder = add_game("g1");
  add_recording_game(folder);
  fs::create_directories(folder / "Game_Data");
  // A second executable without a UnityCrashHandler64_Data folder, so the search has to settle on
  // Game.exe by its data folder.
  write_script(folder / "UnityCrashHandler64.exe", "exit 0\n");

  const auto pid = play(state_.state(), "g1", std::nullopt);
  ASSERT_TRUE(pid) << pid.error().message;
  // The id is answered before the script has necessarily written anything, so the note is waited
  // for.
  ASSERT_TRUE(eventually([&] { return fs::exists(started(*pid)); }));
  EXPECT_THAT(lines_of(started(*pid)),
              ElementsAre(folder.string(), "/dev/null", "/dev/null", "/dev/null"));
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); })) << "the game stayed a zombie";
}

TEST_F(PlayTest, GameAndUploaderWrittenWithoutExecuteBitStillStart) {
  // As the install engine writes them: plain files, readable by all.
  const fs::path folder = add_game("g1");
  add_recording_game(folder);
  const fs::path uploader = add_uploader(folder, "exit 0\n");
  // These bits are 0644. They take back the 0700 that the script writer set, so neither file can
  // be executed until the launch changes its mode.
  constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read;
  fs::permissions(folder / "Game.exe", kPlain);
  fs::permissions(uploader, kPlain);

  const auto pid = play(state_.state(), "g1", (state_.root() / "sessions").string());
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_TRUE(eventually([&] { return fs::exists(started(*pid)); }));
  EXPECT_TRUE(fs::exists(state_.root() / "uploader-args"));
  // The launch adds execute for owner, group and others and keeps the rest: 0644 becomes 0755.
  EXPECT_EQ(fs::status(folder / "Game.exe").permissions(),
            kPlain | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
}

TEST_F(PlayTest, TwoPlaysStartTwoCopies) {
  add_recording_game(add_game("g1"));
  const auto first = play(state_.state(), "g1", std::nullopt);
  const auto second = play(state_.state(), "g1", std::nullopt);
  ASSERT_TRUE(first && second);
  // Each copy writes a note under its own process id, so both can be seen even when one ends
  // before the other starts.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(
      eventually([&] { return fs::exists(started(*first)) && fs::exists(started(*second)); }));
}

TEST_F(PlayTest, RefusalsStartNothing) {
  struct Case {
    std::string name;
    std::string id;
    std::vector<std::string> entries;
    bool installed = true;
    bool requires_nda = false;
    std::string message;
  };
  // An empty id means that no game is added and "nope" is asked for. The NDA case needs only
  // requires_nda, since the fixture never records an acceptance; it shares its message with the
  // game that is not installed.
  const std::vector<Case> cases = {
      {"UnknownGame", "", {}, true, false, "no such game"},
      {"NotInstalled",
       "g-new",
       {"Game.exe", "Game_Data/"},
       false,
       false,
       "this game isn't installed, or its NDA was never accepted"},
      {"NdaNeverAccepted",
       "g-nda",
       {"Game.exe", "Game_Data/"},
       true,
       true,
       "this game isn't installed, or its NDA was never accepted"},
      {"TwoWithData",
       "g-ab",
       {"A.exe", "B.exe", "A_Data/", "B_Data/"},
       true,
       false,
       "couldn't find exactly one game executable in the install folder"},
      {"BackupOnly",
       "g-bak",
       {"Game.exe.bak"},
       true,
       false,
       "couldn't find exactly one game executable in the install folder"},
  };
  for (const Case& c : cases) {
    if (!c.id.empty()) lay_out(add_game(c.id, c.installed, c.requires_nda), c.entries);
    const auto pid = play(state_.state(), c.id.empty() ? "nope" : c.id, std::nullopt);
    ASSERT_FALSE(pid) << c.name;
    // Compares the whole error, so a refusal that gained a kind would fail here as well as one
    // with other words.
    EXPECT_EQ(pid.error(), (CmdError{c.message, std::nullopt})) << c.name;
  }

  // The chosen entry is not an existing file: a folder, or a link that leads nowhere.
  const fs::path tools = add_game("g-tools");
  lay_out(tools, {"Tools.exe/"});
  const fs::path dangling = add_game("g-dangling");
  // The link's own name matches *.exe, so the search picks it; the launch follows it and finds no
  // file.
  fs::create_symlink(state_.root() / "gone" / "Game.exe", dangling / "Game.exe");
  for (const auto& [id, program] : {std::pair{"g-tools", tools / "Tools.exe"},
                                    std::pair{"g-dangling", dangling / "Game.exe"}}) {
    const auto pid = play(state_.state(), id, std::nullopt);
    ASSERT_FALSE(pid) << id;
    // The launch's own text names the joined path inside the install folder, not the link's
    // target, and play puts the prefix before it.
    EXPECT_EQ(pid.error().message,
              "couldn't launch the build: " + program.string() + " does not exist");
  }
  EXPECT_EQ(games_started(), 0u);
}

// Links are followed wherever they lead: whoever can plant one could replace the file too.
TEST_F(PlayTest, StartsThroughALinkOrFromARelativeFolder) {
  const fs::path inside = add_game("g-inside");
  add_recording_game(inside / "Game_Data" / "bin");
  // A relative target is resolved from the folder that holds the link, so it leads into this
  // game's own data folder.
  fs::create_symlink("Game_Data/bin/Game.exe", inside / "Game.exe");
  const fs::path outside = state_.root() / "outside";
  add_recording_game(outside);
  // This install folder holds nothing but the link; being the one executable there, it needs no
  // data folder.
  fs::create_symlink(outside / "Game.exe", add_game("g-outside") / "Game.exe");
  // A launcher home given as a relative path stores relative install folders.
  const fs::path relative = add_game("g-relative");
  add_recording_game(relative);
  // Changes the game added last, then saves again so that play reads the relative folder. The game
  // also runs with that folder as its working folder, so a relative program path looked up after
  // the move into it would lead nowhere.
  games_.back().install_dir = fs::relative(relative);
  ASSERT_TRUE(state_.state().game_store.save(games_));
  for (const char* id : {"g-inside", "g-outside", "g-relative"}) {
    const auto pid = play(state_.state(), id, std::nullopt);
    ASSERT_TRUE(pid) << id << ": " << pid.error().message;
    EXPECT_TRUE(eventually([&] { return fs::exists(started(*pid)); })) << id;
  }
}

TEST_F(PlayTest, GameWithoutNdaRequirementStarts) {
  // The counterpart of the refused NDA case: no acceptance is recorded here either, but none is
  // required.
  add_recording_game(add_game("g1", true, false));
  EXPECT_TRUE(play(state_.state(), "g1", std::nullopt));
}

TEST_F(PlayTest, UploaderRunsFirstWithTheSessionsRoot) {
  const fs::path folder = add_game("g1");
  add_recording_game(folder);
  add_uploader(folder, "echo 4242\nexit 0\n");
  // The space in the name shows that the root reaches the uploader as one argument.
  const std::string root = (state_.root() / "my sessions").string();

  const auto pid = play(state_.state(), "g1", root);
  ASSERT_TRUE(pid) << pid.error().message;
  // The id the uploader prints is not the answer; play answers the id of the game.
  EXPECT_NE(*pid, 4242u);
  EXPECT_THAT(lines_of(state_.root() / "uploader-args"), ElementsAre("--scan", root, "--detach"));
  EXPECT_TRUE(eventually([&] { return fs::exists(started(*pid)); }));
}

TEST_F(PlayTest, FailingUploaderStopsTheGame) {
  const fs::path folder = add_game("g1");
  add_recording_game(folder);
  add_uploader(folder, "exit 1\n");
  const auto pid = play(state_.state(), "g1", "/sessions");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(),
            (CmdError{"KavroUploader --scan --detach exited with exit code: 1", std::nullopt}));
  EXPECT_EQ(games_started(), 0u);
}

TEST_F(PlayTest, MissingUploaderIsNoFailure) {
  add_recording_game(add_game("g1"));
  // A sessions root is given, but the data folder has no uploader in it, so that step is skipped
  // and the game still starts.
  const auto pid = play(state_.state(), "g1", "/sessions");
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_FALSE(fs::exists(state_.root() / "uploader-args"));
}

TEST_F(PlayTest, UploaderThroughALinkOutOfTheFolderRuns) {
  const fs::path elsewhere = add_uploader(state_.root() / "elsewhere", "exit 0\n");
  const fs::path linked = add_game("g-link");
  add_recording_game(linked);
  // Creating a link does not create the folders above it.
  fs::create_directories(linked / "Game_Data" / "Plugins" / "x86_64");
  fs::create_symlink(elsewhere, linked / "Game_Data" / "Plugins" / "x86_64" / "KavroUploader.exe");
  const auto pid = play(state_.state(), "g-link", "/sessions");
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_THAT(lines_of(state_.root() / "uploader-args"),
              ElementsAre("--scan", "/sessions", "--detach"));
}

TEST_F(PlayTest, UploaderThatCannotStartStopsTheGame) {
  const fs::path folder = add_game("g1");
  add_recording_game(folder);
  const fs::path uploader = add_uploader(folder, "exit 0\n");
  // Its interpreter is missing, so the system cannot start it.
  ASSERT_TRUE(write_file(uploader, "#!/nonexistent/interpreter\n"));
  const auto pid = play(state_.state(), "g1", "/sessions");
  ASSERT_FALSE(pid);
  // The uploader file exists, so it is found and tried; the system then reports the missing
  // interpreter with the same error 2 as a missing file. The text arrives without a prefix, and
  // the game is not started.
  EXPECT_EQ(pid.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(games_started(), 0u);
}

TEST_F(PlayTest, DetachedUploaderHelperDoesNotHoldTheLauncher) {
  const fs::path folder = add_game("g1");
  const fs::path helper = state_.root() / "helper-pid";
  // The helper keeps the uploader's output open well after the uploader itself has exited.
  const fs::path uploader =
      add_uploader(folder, "sleep 60 &\necho $! > \"" + helper.string() + "\"\necho 77\n");
  // The background sleep inherits the uploader's output, so reading that output to its end would
  // block for 60 seconds. The call has to return once the uploader itself has exited, and still
  // deliver the 77 printed before that.
  const auto pid = start_uploader(uploader, "/sessions", {"--verbose"});
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(*pid, 77u);
  EXPECT_THAT(lines_of(state_.root() / "uploader-args"),
              ElementsAre("--scan", "/sessions", "--detach", "--verbose"));
  const auto helper_pid = std::stoi(lines_of(helper).at(0));
  // Signal 0 sends nothing and only asks whether the process exists. A living helper proves that
  // the call returned while the output was still held open; it is then killed so that it does not
  // outlast the test.
  EXPECT_EQ(::kill(helper_pid, 0), 0) << "the helper was already gone";
  ::kill(helper_pid, SIGKILL);
}

TEST_F(PlayTest, PlayThroughTheCommandBridge) {
  add_recording_game(add_game("g1"));
  // A null sessionsRoot and, in the refused call below, one left out altogether are both accepted
  // as no root.
  const auto answer =
      test_support::invoke(state_.state(), "play", {{"id", "g1"}, {"sessionsRoot", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.value.is_number_unsigned());
  EXPECT_TRUE(eventually([&] { return fs::exists(started(answer.value.get<std::uint32_t>())); }));

  const auto refused = test_support::invoke(state_.state(), "play", {{"id", "nope"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.dump(), R"({"message":"no such game","kind":null})");
}

}  // namespace
}  // namespace kavro::commands
