/*
 * Checks the shared bridge functions without a host: reading messages, parsing bodies, passing
 * calls along the handlers, and matching the window label. Replies go to a TestReply, whose shared
 * state records the answers as text.
 */
#include "launcher/host/bridge.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/host/test_reply.h"

namespace kavro::host {
namespace {

TEST(ReadCall, Messages) {
  // The last column holds the arguments' JSON when the call is read, and the error text when it is
  // refused. The case with "b" before "a" also requires the arguments to keep the order in which
  // they were sent.
  const struct {
    const char* message;
    std::optional<const char*> name;  // none: refused
    const char* arguments_or_error;
  } kCases[] = {
      {R"({"cmd":"list_games","args":{}})", "list_games", "{}"},
      {R"({"cmd":"list_games"})", "list_games", "{}"},
      {R"({"cmd":"list_games","args":null})", "list_games", "{}"},
      {R"({"args":{"b":1,"a":2},"cmd":"x"})", "x", R"({"b":1,"a":2})"},
      {R"({"cmd":7})", std::nullopt, "invalid bridge message: `cmd` is not a string"},
      {R"({"cmd":"x","args":[1]})", std::nullopt,
       "invalid bridge message: `args` is not an object"},
      {R"("list_games")", std::nullopt, "invalid bridge message: not an object"},
  };
  for (const auto& c : kCases) {
    auto call = read_call(Json::parse(c.message), std::make_unique<TestReply>());
    if (c.name) {
      // Stops on failure, because the lines below dereference the call.
      ASSERT_TRUE(call.has_value()) << c.message;
      EXPECT_EQ(call->name, *c.name);
      EXPECT_EQ(call->arguments.dump(), c.arguments_or_error);
    } else {
      ASSERT_FALSE(call.has_value()) << c.message;
      EXPECT_EQ(call.error(), c.arguments_or_error);
    }
  }
}

TEST(ParseArguments, Bodies) {
  EXPECT_EQ(parse_arguments("")->dump(), "{}");
  // Whitespace alone must read as an empty object, not as a syntax error.
  EXPECT_EQ(parse_arguments(" \n")->dump(), "{}");
  EXPECT_EQ(parse_arguments(R"({"id":"a"})")->dump(), R"({"id":"a"})");
  EXPECT_EQ(parse_arguments("{").error(), "invalid JSON body");
  EXPECT_EQ(parse_arguments("[]").error(), "the arguments must be a JSON object");
}

TEST(DispatchCall, FirstHandlerThatTakesTheCallAnswersIt) {
  // Records each handler that is asked, so that the order can be checked as well as the answer.
  std::vector<std::string> seen;
  const std::vector<CallHandler> handlers{
      [&](Call& call) {
        seen.push_back("host:" + call.name);
        return call.name.starts_with("host.");
      },
      [&](Call& call) {
        seen.push_back("commands:" + call.name);
        if (call.name != "list_games") return false;
        call.reply->resolve(Json::array());
        return true;
      },
  };
  // The call owns its reply, so the test holds on to the state to read the answers afterwards.
  auto state = std::make_shared<TestReply::State>();
  Call call{"list_games", Json::object(), std::make_unique<TestReply>(state)};
  dispatch_call(call, handlers);
  EXPECT_EQ(state->answers, (std::vector<std::string>{"resolve []"}));

  auto missing = std::make_shared<TestReply::State>();
  // Neither handler takes "Play", so the rejection has to come from `dispatch_call` itself.
  Call play{"Play", Json::object(), std::make_unique<TestReply>(missing)};
  dispatch_call(play, handlers);
  EXPECT_EQ(missing->answers, (std::vector<std::string>{R"(reject "Command Play not found")"}));
  // Both calls reach the host's handler first and go on to the commands only because it answered
  // false.
  EXPECT_EQ(seen, (std::vector<std::string>{"host:list_games", "commands:list_games", "host:Play",
                                            "commands:Play"}));
}

TEST(WindowLabel, OnlyTheOneWindow) {
  const auto check = [](const char* arguments) {
    // A null reply will do here, since the label check reads only the name and the arguments and
    // leaves any rejection to its caller.
    Call call{"host.window.minimize", Json::parse(arguments), nullptr};
    auto result = check_window_label(call, "main");
    return result ? std::string("ok") : result.error();
  };
  EXPECT_EQ(check(R"({"label":"main"})"), "ok");
  EXPECT_EQ(check(R"({"label":"other"})"), "window not found: other");
  EXPECT_EQ(check("{}"), "invalid args `label` for command `host.window.minimize`");
  EXPECT_TRUE(is_window_command("host.window.start_dragging"));
  // The shared "host.window." prefix is not enough; the whole name must be one of the known
  // commands.
  EXPECT_FALSE(is_window_command("host.window.set_title"));
}

}  // namespace
}  // namespace kavro::host
