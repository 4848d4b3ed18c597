// Record writes cut short. A simulated power cut at every step of every record write: afterwards
// each record the write touches is the old one or the new one (the new one once the write
// answered success), never empty or partly written, and a link that stood at a record's name
// never carried the write. And the temporary files of a writer that died go with the next write
// of their folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/file_io.h"
#include "core/common/file_ops.h"
#include "core/common/hash.h"
#include "launcher/records/build_identity.h"
#include "launcher/records/game_store.h"
#include "launcher/records/home.h"
#include "launcher/records/kept_copy.h"
#include "launcher/records/tester_profile_store.h"
#include "tests/support/dead_process.h"
#include "tests/support/power_cut_fixture.h"
#include "tests/support/store_helpers.h"
#include "tests/support/temp_folder.h"

namespace kavro::records {
namespace {

namespace fs = std::filesystem;
using test_support::PowerCutOps;
using test_support::TempFolder;

constexpr std::string_view kGameId = "0123456789abcdef0123456789abcdef";

// What stands at a path, told apart so that a link is never mistaken for the file it names; the
// home's own path (which games.json holds) reads as "<home>".
std::string state_of(const fs::path& path, const fs::path& home) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "a link";
  if (!S_ISREG(st.st_mode)) return "not a file";
  std::string bytes = test_support::bytes_of(path);
  for (std::size_t at; (at = bytes.find(home.string())) != std::string::npos;) {
    bytes.replace(at, home.string().size(), "<home>");
  }
  return "file: " + bytes;
}

// A launcher home with one game in its library, and an install folder for it.
struct Home {
  explicit Home(const fs::path& root) : home(root / "home"), store(home / "games.json") {
    fs::create_directories(home / "games" / std::string(kGameId));
    fs::create_directories(home / "nda");
    Game game;
    game.id = kGameId;
    game.display_name = "Ash";
    game.project_id = "proj";
    game.branch = "main";
    game.campaign_id = "camp";
    game.install_dir = install_dir();
    game.added_utc = "2026-09-28T10:00:00.000Z";
    EXPECT_TRUE(store.save({game}));
  }
  fs::path install_dir() const { return home / "games" / std::string(kGameId); }
  Game game() const { return *store.find_game(kGameId); }

  fs::path home;
  GameStore store;
};

struct RecordWrite {
  const char* what;
  // The records the write changes, relative to the home.
  std::vector<fs::path> records;
  // Puts the old records in place, without the power-cut layer.
  std::function<void(Home&)> before;
  // The write; true when it answered success.
  std::function<bool(Home&)> write;
};

NdaState nda_state(std::string_view words) {
  return {"v1", sha256_hex(words), "2026-09-28T10:00:00.000Z"};
}

bool save_profile(Home& h, std::uint32_t age, std::string_view recorded_utc) {
  TesterProfileInput input;
  input.age_min = age;
  input.platforms = {"linux"};
  return TesterProfileStore(h.home / "profile").save(input, recorded_utc).has_value();
}

const fs::path kIdentity = fs::path("games") / std::string(kGameId) / "kavro-build.json";
const fs::path kTicket = fs::path("games") / std::string(kGameId) / "kavro-ticket.json";
const fs::path kNdaCopy = fs::path("nda") / (std::string(kGameId) + ".txt");

json::Value ticket(std::string_view token) {
  json::Value t = json::Value::object();
  t["upload_token"] = token;
  return t;
}

BuildIdentity identity(std::string_view build_id) {
  BuildIdentity id = BuildIdentity::make(
      "proj", "main", build_id, std::chrono::system_clock::time_point(std::chrono::hours(1)));
  id.campaign_id = "camp";
  return id;
}

// A link planted at the record's name, pointing at a file outside the home.
void plant_link(Home& h, const fs::path& record) {
  const fs::path outside = h.home.parent_path() / "outside";
  ASSERT_TRUE(write_file(outside, "outside words"));
  fs::remove(h.home / record);
  fs::create_symlink(outside, h.home / record);
}

std::vector<RecordWrite> record_writes() {
  return {
      {"games.json: set_installed",
       {"games.json"},
       [](Home&) {},
       [](Home& h) { return h.store.set_installed(kGameId, "b-2", 2).has_value(); }},
      {"games.json: forget_game",
       {"games.json"},
       [](Home&) {},
       [](Home& h) { return h.store.forget_game(kGameId).has_value(); }},
      {"kept NDA copy and games.json: set_nda",
       {kNdaCopy, "games.json"},
       [](Home& h) { ASSERT_TRUE(h.store.set_nda(kGameId, nda_state("old"), "old")); },
       [](Home& h) { return h.store.set_nda(kGameId, nda_state("new"), "new").has_value(); }},
      {"tester-profile.json: first save",
       {"profile/tester-profile.json"},
       [](Home&) {},
       [](Home& h) { return save_profile(h, 30, "2026-09-28T10:00:00.000Z"); }},
      {"tester-profile.json: save over an older one",
       {"profile/tester-profile.json"},
       [](Home& h) { ASSERT_TRUE(save_profile(h, 20, "2026-01-01T00:00:00.000Z")); },
       [](Home& h) { return save_profile(h, 30, "2026-09-28T10:00:00.000Z"); }},
      {"tester-profile.json: clear",
       {"profile/tester-profile.json"},
       [](Home& h) { ASSERT_TRUE(save_profile(h, 20, "2026-01-01T00:00:00.000Z")); },
       [](Home& h) { return TesterProfileStore(h.home / "profile").clear().has_value(); }},
      {"kavro-build.json over an older one",
       {kIdentity},
       [](Home& h) { ASSERT_TRUE(identity("b-1").write(h.install_dir())); },
       [](Home& h) { return identity("b-2").write(h.install_dir()).has_value(); }},
      {"kavro-build.json over a link to an outside file",
       {kIdentity},
       [](Home& h) { plant_link(h, kIdentity); },
       [](Home& h) { return identity("b-2").write(h.install_dir()).has_value(); }},
      {"kavro-ticket.json over an older one",
       {kTicket},
       [](Home& h) { ASSERT_TRUE(write_ticket_file(h.install_dir(), ticket("old"))); },
       [](Home& h) { return write_ticket_file(h.install_dir(), ticket("new")).has_value(); }},
      {"kavro-ticket.json over a link to an outside file",
       {kTicket},
       [](Home& h) { plant_link(h, kTicket); },
       [](Home& h) { return write_ticket_file(h.install_dir(), ticket("new")).has_value(); }},
  };
}

struct Outcome {
  bool answered = false;
  std::vector<std::string> states;
  std::string outside;
};

// Runs the write in a fresh home through the power-cut layer, cut after the `cut_at`-th call
// through the seam (never, when 0); then, with `cut_power`, the power cut. `steps` counts the
// calls.
Outcome run(const RecordWrite& w, PowerCutOps::Model model, int cut_at, bool cut_power = true,
            int* steps = nullptr) {
  TempFolder root;
  Home h(root.path());
  w.before(h);
  Outcome out;
  {
    PowerCutOps ops(model, root.path() / "backups");
    int seen = 0;
    ops.cut_after = [&](const PowerCutOps::Op&) { return ++seen == cut_at; };
    {
      const ScopedFileOps use(ops);
      out.answered = w.write(h);
    }
    if (cut_power) ops.power_cut();
    if (steps != nullptr) *steps = seen;
  }
  for (const fs::path& record : w.records) out.states.push_back(state_of(h.home / record, h.home));
  out.outside = state_of(root.path() / "outside", h.home);
  return out;
}

std::vector<std::string> states_before(const RecordWrite& w) {
  TempFolder root;
  Home h(root.path());
  w.before(h);
  std::vector<std::string> states;
  for (const fs::path& record : w.records) states.push_back(state_of(h.home / record, h.home));
  return states;
}

TEST(RecordPowerCut, EveryRecordIsTheOldOrTheNewOneAtEveryStep) {
  const PowerCutOps::Model models[] = {
      PowerCutOps::Model::kFolders, PowerCutOps::Model::kMetadataCommitted,
      PowerCutOps::Model::kSizeKeptZeros, PowerCutOps::Model::kSizeKeptGarbage};
  for (const RecordWrite& w : record_writes()) {
    SCOPED_TRACE(w.what);
    const std::vector<std::string> old_states = states_before(w);
    // Without a cut the write succeeds; this also counts its steps and gives the new records.
    int steps = 0;
    const Outcome whole = run(w, PowerCutOps::Model::kFolders, 0, false, &steps);
    ASSERT_TRUE(whole.answered);
    ASSERT_GT(steps, 0);
    for (const PowerCutOps::Model model : models) {
      // Cut after each step, and once after the write answered (0: no cut during it).
      for (int cut_at = 0; cut_at <= steps; ++cut_at) {
        SCOPED_TRACE(::testing::Message() << "model " << static_cast<int>(model)
                                          << ", cut after step " << cut_at << " of " << steps);
        const Outcome after = run(w, model, cut_at);
        for (std::size_t i = 0; i < w.records.size(); ++i) {
          SCOPED_TRACE(w.records[i].string());
          if (after.answered) {
            EXPECT_EQ(after.states[i], whole.states[i]);
          } else {
            EXPECT_TRUE(after.states[i] == old_states[i] || after.states[i] == whole.states[i])
                << after.states[i];
          }
        }
        EXPECT_TRUE(after.outside == "absent" || after.outside == "file: outside words")
            << after.outside;
      }
    }
  }
}

// A writer's temporary files live only in a folder of the launcher's own beside the record:
// what a dead writer left there goes with the next write, and a name in the shared folder that
// merely looks like a leftover (a game's file, a tester's) is never touched.
TEST(RecordLeftovers, EachWriteRemovesOnlyWhatADeadWriterLeftInTheLaunchersOwnFolder) {
  const pid_t dead = test_support::ended_process_id();
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  struct Case {
    const char* what;
    std::vector<fs::path> removed;  // a dead writer's, in the launcher's own folder
    std::vector<fs::path> kept;     // names in the shared folder that only look alike
    std::function<bool(Home&)> write;
  };
  const auto temp = [&](const fs::path& folder, std::string_view stem, std::string_view suffix) {
    return folder / fmt::format("{}.{}-3{}", stem, dead, suffix);
  };
  const fs::path own(kRecordsTempFolder);
  const fs::path game = fs::path("games") / std::string(kGameId);
  const fs::path engine = game / ".kavro-install";
  const Case cases[] = {
      {"games.json",
       {temp(own, "games", ".json.tmp"), temp(own, "notes", ".json.tmp")},
       {temp("", "games", ".json.tmp"), temp("", "tester-profile", ".json.tmp")},
       [](Home& h) { return h.store.set_installed(kGameId, "b-2", 2).has_value(); }},
      {"a kept NDA copy",
       {temp("nda" / own, other_id, ".txt.part")},
       {temp("nda", other_id, ".txt.part"), temp("nda", "notes", ".txt.part")},
       [](Home& h) { return h.store.set_nda(kGameId, nda_state("new"), "new").has_value(); }},
      {"a kept privacy notice",
       {temp("privacy-notice" / own, other_id, ".txt.part")},
       {temp("privacy-notice", other_id, ".txt.part")},
       [](Home& h) {
         return h.store.set_privacy_notice(kGameId, {"v1", sha256_hex("n"), "t"}, "n").has_value();
       }},
      {"tester-profile.json",
       {temp("profile" / own, "tester-profile", ".json.tmp")},
       {temp("profile", "tester-profile", ".json.tmp"), temp("profile", "other", ".json.tmp")},
       [](Home& h) { return save_profile(h, 30, "2026-09-28T10:00:00.000Z"); }},
      {"kavro-build.json",
       {temp(engine, "kavro-build", ".json.tmp")},
       {temp(game, "kavro-build", ".json.tmp"), temp(game, "level", ".json.tmp")},
       [](Home& h) { return identity("b-2").write(h.install_dir()).has_value(); }},
      {"kavro-ticket.json",
       {temp(engine, "kavro-ticket", ".json.tmp")},
       {temp(game, "kavro-ticket", ".json.tmp"), temp(game, "kavro-build", ".json.tmp")},
       [](Home& h) { return write_ticket_file(h.install_dir(), ticket("new")).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    Home h(root.path());
    for (const auto* names : {&c.removed, &c.kept}) {
      for (const fs::path& name : *names) {
        fs::create_directories((h.home / name).parent_path());
        ASSERT_TRUE(write_file(h.home / name, "half"));
      }
    }
    ASSERT_TRUE(c.write(h));
    for (const fs::path& name : c.removed) EXPECT_FALSE(fs::exists(h.home / name)) << name;
    for (const fs::path& name : c.kept) EXPECT_TRUE(fs::exists(h.home / name)) << name;
  }
}

}  // namespace
}  // namespace kavro::records
