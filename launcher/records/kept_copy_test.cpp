/*
 * Exercises the kept copies through a GameStore in a temporary folder: which acceptances replace
 * the recorded state, when the words are handed back, and what is left on disk after a refused id,
 * a failed copy or a failed save. The fixture adds one game, and its tests compare the library
 * record, the getter's answer and the raw bytes of the file. The last test reads broker texts from
 * JSON and pins the error messages.
 */
#include "launcher/records/kept_copy.h"

#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/hash.h"
#include "launcher/records/game_store.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::names_ending;
using test_support::TempFolder;
using test_support::WriteLimit;

// One set of a state, and the version and time the game records afterwards.
struct Step {
  bool is_nda;
  std::string version;
  std::string text;
  std::string when;
  std::string kept_version;
  std::string kept_when;
};

// Gives each test its own folder, a library inside it and one added game, whose id names the copy
// files.
class KeptCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto added = store_.add_game("Ash", "camp", "proj", "main", true);
    ASSERT_TRUE(added);
    id_ = added->id;
  }
  fs::path nda_file() const { return dir_.path() / "nda" / (id_ + ".txt"); }
  fs::path notice_file() const { return dir_.path() / "privacy-notice" / (id_ + ".txt"); }
  static NdaState nda(std::string version, std::string_view text, std::string when) {
    return {std::move(version), sha256_hex(text), std::move(when)};
  }
  static NoticeState notice(std::string version, std::string_view text, std::string when) {
    return {std::move(version), sha256_hex(text), std::move(when)};
  }

  TempFolder dir_;
  // Must come after dir_, since members are initialized in declaration order and the library path
  // is built from dir_.
  GameStore store_{dir_.path() / "games.json"};
  std::string id_;
};

TEST_F(KeptCopyTest, KeepRules) {
  // The rows run in order against one game, so each builds on the record left by the earlier rows
  // of its kind. After row six the notice still reads n1 and T1, though n2 at T2 was given.
  const Step steps[] = {
      {true, "v1", "Do not tell.", "T1", "v1", "T1"},
      {true, "v1", "Do not tell.", "T2", "v1", "T1"},  // accepted again: first time stays
      {true, "v2", "Do not tell.", "T3", "v2", "T3"},  // same words, new version: anew
      {true, "v2", "Tell no one.", "T4", "v2", "T4"},  // new words, same version: anew
      {false, "n1", "We keep logs.", "T1", "n1", "T1"},
      {false, "n2", "We keep logs.", "T2", "n1", "T1"},     // same words: first version stays
      {false, "n1", "We keep crashes.", "T3", "n1", "T3"},  // new words: recorded anew
  };
  for (const Step& s : steps) {
    const auto set =
        s.is_nda ? store_.set_nda(id_, nda(s.version, s.text, s.when), s.text)
                 : store_.set_privacy_notice(id_, notice(s.version, s.text, s.when), s.text);
    ASSERT_TRUE(set);
    const json::Value state =
        json::to_value(*store_.find_game(id_))[s.is_nda ? "nda" : "privacy_notice"];
    EXPECT_EQ(state["version"], s.kept_version) << s.text << " " << s.when;
    EXPECT_EQ(state[s.is_nda ? "accepted_utc" : "shown_utc"], s.kept_when) << s.text;
    EXPECT_EQ(state["sha256"], sha256_hex(s.text));
    EXPECT_EQ(s.is_nda ? store_.nda_text(id_) : store_.privacy_notice_text(id_), s.text);
    EXPECT_EQ(bytes_of(s.is_nda ? nda_file() : notice_file()), s.text);
  }
  EXPECT_TRUE(names_ending(dir_.path() / "nda", ".part").empty());
  // Each kind keeps its own words.
  EXPECT_EQ(store_.nda_text(id_), "Tell no one.");
}

TEST_F(KeptCopyTest, CopiesAreShownOnlyWhileTheyMatchTheRecord) {
  // The mixed line endings would expose any newline translation, which changes the bytes and so
  // the hash.
  const std::string words = "Line one.\r\nLine two.\n";
  ASSERT_TRUE(store_.set_nda(id_, nda("v1", words, "T1"), words));
  EXPECT_EQ(store_.nda_text(id_), words);

  // One extra newline is enough to break the match. Writing the exact words back makes the copy
  // readable again, as the mismatch itself is not remembered.
  ASSERT_TRUE(write_file(nda_file(), words + "\n"));
  EXPECT_FALSE(store_.nda_text(id_));
  ASSERT_TRUE(write_file(nda_file(), words));
  EXPECT_EQ(store_.nda_text(id_), words);

  // A recorded hash in upper case never matches.
  std::vector<Game> games = store_.load();
  // toupper leaves digits alone, so this step relies on the hash holding at least one letter from
  // a to f.
  for (char& c : games[0].nda->sha256) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(store_.save(games));
  EXPECT_FALSE(store_.nda_text(id_));

  // Bytes that are not UTF-8 are never shown, even when the hash matches.
  const std::string latin1 = "Caf\xE9";
  // Setting succeeds because the UTF-8 check is made only on reading. The final byte E9 would have
  // to open a three-byte sequence, and nothing follows it.
  ASSERT_TRUE(store_.set_nda(id_, nda("v2", latin1, "T2"), latin1));
  EXPECT_FALSE(store_.nda_text(id_));

  // An empty text is kept and read back as an empty text.
  ASSERT_TRUE(store_.set_privacy_notice(id_, notice("n1", "", "T3"), ""));
  EXPECT_EQ(bytes_of(notice_file()), "");
  EXPECT_EQ(store_.privacy_notice_text(id_), "");

  ASSERT_TRUE(fs::remove(notice_file()));
  EXPECT_FALSE(store_.privacy_notice_text(id_));
  EXPECT_FALSE(store_.nda_text("no-such-game"));
}

TEST_F(KeptCopyTest, StateForAnUnknownIdWritesTheCopyAndLeavesTheLibrary) {
  const std::vector<Game> before = store_.load();
  ASSERT_TRUE(store_.set_nda("stranger", nda("v1", "words", "T1"), "words"));
  EXPECT_EQ(bytes_of(dir_.path() / "nda" / "stranger.txt"), "words");
  EXPECT_EQ(store_.load(), before);
  // The copy exists, but with no game there is no recorded hash to check it against.
  EXPECT_FALSE(store_.nda_text("stranger"));
}

TEST_F(KeptCopyTest, AFailedCopyLeavesTheLibraryUntouched) {
  // A plain file at the folder's name makes creating the folder fail, which happens before the
  // library is loaded or saved.
  ASSERT_TRUE(write_file(dir_.path() / "privacy-notice", "a file where the folder goes"));
  const std::string before = bytes_of(dir_.path() / "games.json");
  EXPECT_FALSE(store_.set_privacy_notice(id_, notice("n1", "words", "T1"), "words"));
  EXPECT_EQ(bytes_of(dir_.path() / "games.json"), before);
  EXPECT_FALSE(store_.find_game(id_)->privacy_notice);
}

TEST_F(KeptCopyTest, ForgettingAGameDeletesItsCopiesOnlyAfterTheSave) {
  ASSERT_TRUE(store_.set_nda(id_, nda("v1", "nda", "T1"), "nda"));
  ASSERT_TRUE(store_.set_privacy_notice(id_, notice("n1", "notice", "T1"), "notice"));

  {
    // The save's temporary file cannot be written whole (the shortened list is "[]").
    const WriteLimit limit(1);
    // A failed save must leave both copies, or the game would stay in the library with records
    // whose words are gone.
    EXPECT_FALSE(store_.forget_game(id_));
  }
  EXPECT_TRUE(fs::exists(nda_file()));
  EXPECT_TRUE(fs::exists(notice_file()));
  EXPECT_TRUE(store_.find_game(id_));
  EXPECT_TRUE(names_ending(dir_.path(), ".tmp").empty());

  const auto forgotten = store_.forget_game(id_);
  ASSERT_TRUE(forgotten && *forgotten);
  EXPECT_FALSE(fs::exists(nda_file()));
  EXPECT_FALSE(fs::exists(notice_file()));
}

TEST(CopyFileIds, RefusedIdsNeverReachTheFileSystem) {
  TempFolder dir;
  const fs::path folder = dir.path() / "nda";
  EXPECT_TRUE(is_copy_file_id("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_copy_file_id("Az09-_"));
  for (const std::string id : {"", "a.b", "..", "a\\b", "a/b", "a b", "caf\xC3\xA9", "a:b"}) {
    const auto written = write_text_copy(folder, id, "words");
    ASSERT_FALSE(written) << id;
    EXPECT_EQ(written.error().kind, IoKind::kInvalidInput);
    EXPECT_EQ(written.error().text(), "not a game id this launcher made");
    // The folder is still missing, which shows that the id was refused before create_folders ran.
    EXPECT_FALSE(fs::exists(folder)) << id;
    EXPECT_FALSE(is_copy_file_id(id));
  }
  // A file that a bad id would name is neither read nor removed.
  fs::create_directory(folder);
  ASSERT_TRUE(write_file(folder / "a.b.txt", "words"));
  // The hash given is the right one, so only the id can be the reason for the refusal.
  EXPECT_FALSE(read_text_copy(folder, "a.b", sha256_hex("words")));
  remove_text_copy(folder, "a.b");
  EXPECT_TRUE(fs::exists(folder / "a.b.txt"));
  remove_text_copy(folder, "missing");  // a missing copy is fine
}

TEST(BrokerTexts, ReadersAndForms) {
  // An array is accepted as well as an object, its elements taken in the order json_fields lists
  // them; writing gives the object form.
  const auto pair = json::read_value<NdaText>(json::Value::parse(R"(["The words", "v3"])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (NdaText{"The words", "v3"}));
  EXPECT_EQ(json::to_compact(*pair), R"({"text":"The words","version":"v3"})");

  struct Case {
    const char* json;
    const char* message;
  };
  const Case nda_cases[] = {
      {R"(["The words"])", "invalid length 1, expected struct NdaText with 2 elements"},
      {R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array"},
      {R"({"text": "a"})", "missing field `version`"},
      {R"(5)", "invalid type: integer `5`, expected struct NdaText"},
  };
  for (const Case& c : nda_cases) {
    const auto r = json::read_value<NdaText>(json::Value::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  const auto notice = json::read_value<PrivacyNoticeText>(json::Value::parse(R"("x")"));
  ASSERT_FALSE(notice);
  EXPECT_EQ(notice.error().message,
            R"(invalid type: string "x", expected struct PrivacyNoticeText)");
  // read_text works on the source text and adds the position to the message. Counting from 1,
  // column 36 is the closing quote of the second "text" key; in the check below, column 10 is the
  // closing bracket of the two-element array.
  EXPECT_EQ(json::read_text<PrivacyNoticeText>(R"({"text": "a", "version": "v", "text": "b"})")
                .error()
                .message,
            "duplicate field `text` at line 1 column 36");
  EXPECT_EQ(json::read_text<NoticeState>(R"(["v", "h"])").error().message,
            "invalid length 2, expected struct NoticeState with 3 elements at line 1 column 10");
}

}  // namespace
}  // namespace kavro::records
