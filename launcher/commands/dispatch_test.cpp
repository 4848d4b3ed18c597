/*
 * Checks the bridge between page and commands apart from what the commands do: which names it
 * takes, how it reads arguments and words their errors, and when a task command answers. Most
 * cases go through invoke, which hands back the answer and whether it succeeded. Those that look
 * at the moment of answering use start, whose box counts the answers received so far. The last
 * test pins the command table itself, since its order and task flags are part of what callers
 * depend on.
 */
#include "launcher/commands/dispatch.h"

#include <gtest/gtest.h>

#include "launcher/commands/command_test_support.h"

namespace kavro::commands {
namespace {

using test_support::invoke;
using test_support::start;
using test_support::TestState;

TEST(HandleInvoke, UnknownNamesAreLeftToTheHost) {
  TestState t;
  test_support::InlineTasks tasks;
  // Near misses of real names, differing only in case or by a trailing space, stand beside the
  // empty name and plainly foreign ones.
  for (const char* name : {"Play", "play ", "nope", "", "PARSE_INPUT", "host.window.close"}) {
    bool handled = true;
    auto box = start(t.state(), tasks, name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    // No answer may have been given, because the host will reject the call through the same reply.
    EXPECT_EQ(box->now().count, 0) << name;
  }
}

TEST(HandleInvoke, ArgumentErrors) {
  TestState t;
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // The messages are compared in full, since the page receives them as they stand. The second case
  // shows that campaign_id is not accepted for campaignId but counts as missing, and the fourth
  // that null does not satisfy a required argument.
  const Case cases[] = {
      {"remove_game", R"({"id":"x"})",
       "invalid args `deleteFiles` for command `remove_game`: command remove_game missing "
       "required key deleteFiles"},
      {"install_progress", R"({"campaign_id":"c"})",
       "invalid args `campaignId` for command `install_progress`: command install_progress "
       "missing required key campaignId"},
      {"parse_input", R"({"text":5})",
       "invalid args `text` for command `parse_input`: invalid type: integer `5`, expected a "
       "string"},
      {"remove_game", R"({"id":"x","deleteFiles":null})",
       "invalid args `deleteFiles` for command `remove_game`: invalid type: null, expected a "
       "boolean"},
      {"play", R"({"id":"x","sessionsRoot":7})",
       "invalid args `sessionsRoot` for command `play`: invalid type: integer `7`, expected a "
       "string"},
      {"save_tester_profile", R"({"input":"x"})",
       "invalid args `input` for command `save_tester_profile`: invalid type: string \"x\", "
       "expected struct TesterProfileInput"},
  };
  for (const Case& c : cases) {
    const auto a = invoke(t.state(), c.command, Json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.command;
    // Comparing with a JSON string also proves that argument errors are not wrapped in an error
    // object.
    EXPECT_EQ(a.value, Json(c.rejection)) << c.command;
  }
}

TEST(HandleInvoke, ArgumentsReadInTableOrder) {
  TestState t;
  // Both arguments are wrong: the first one in the table is reported.
  const auto a = invoke(t.state(), "remove_game", Json::object());
  EXPECT_EQ(a.value,
            "invalid args `id` for command `remove_game`: command remove_game missing required "
            "key id");
}

// The spaces around the code are gone from the answer because parse_input picks the code out of
// the text; the bridge passes strings on unchanged.
TEST(HandleInvoke, ExtraKeysIgnoredAndStringsTakenAsTheyCome) {
  TestState t;
  auto a = invoke(t.state(), "parse_input", {{"text", "  ABCD-EFGH-JKMN-PQRS  "}, {"more", 1}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json({{"code", "ABCD-EFGH-JKMN-PQRS"}}));
  a = invoke(t.state(), "parse_input", {{"text", "hello"}});
  // Text without a code is a successful null, not a rejection.
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
}

TEST(HandleInvoke, OptionalArgumentMissingOrNullIsAbsent) {
  TestState t;
  // No game "g" exists in a fresh state, so play rejects with an error object. A reading error
  // would be a string, which is how the check below tells the two apart.
  for (const char* args : {R"({"id":"g"})", R"({"id":"g","sessionsRoot":null})"}) {
    const auto a = invoke(t.state(), "play", Json::parse(args));
    // Reading succeeded: the answer comes from the body, not from the bridge.
    EXPECT_TRUE(a.value.is_object()) << args;
  }
}

TEST(HandleInvoke, TaskCommandsAnswerFromTheRunner) {
  TestState t;
  // A runner that holds the task: the call is taken and answered only once the task runs.
  struct HeldTasks : TaskRunner {
    std::function<void()> held;
    void spawn(std::function<void()> task) override { held = std::move(task); }
  } tasks;
  bool handled = false;
  // A null outcome is invalid, yet the call is taken and stays unanswered: for task commands even
  // the arguments are read inside the task.
  auto box = start(t.state(), tasks, "recheck_consent", {{"outcome", nullptr}}, &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(box->now().count, 0);
  ASSERT_TRUE(tasks.held);
  // Running the held task reads the null outcome and rejects it, giving the single answer expected
  // below.
  tasks.held();
  EXPECT_EQ(box->now().count, 1);
  EXPECT_FALSE(box->now().ok);
}

// Adding, removing or moving a command has to be repeated in this list.
TEST(CommandBindings, SeventeenInTableOrder) {
  const char* names[] = {"parse_input",
                         "check_code",
                         "redeem_code",
                         "list_games",
                         "remove_game",
                         "game_files",
                         "install_and_add_game",
                         "install_progress",
                         "cancel_install",
                         "nda_copy",
                         "privacy_notice_copy",
                         "recheck_consent",
                         "play",
                         "tester_profile_options",
                         "get_tester_profile",
                         "save_tester_profile",
                         "clear_tester_profile"};
  const CommandBindings& b = command_bindings();
  // Must stop the test on a mismatch, because the loop indexes names by the size of the table.
  ASSERT_EQ(b.commands.size(), std::size(names));
  for (std::size_t i = 0; i < b.commands.size(); ++i) {
    EXPECT_EQ(b.commands[i].name, names[i]);
    // Checked for every row, so a command that gains or loses its task flag by accident fails
    // here.
    EXPECT_EQ(b.commands[i].runs_as_task, b.commands[i].name == "install_and_add_game" ||
                                              b.commands[i].name == "recheck_consent");
  }
  EXPECT_TRUE(b.events.empty());
}

}  // namespace
}  // namespace kavro::commands
