/*
 * Drives the update commands as the page would, against a test server that supplies the feed and
 * the package. The fixture's `call` sends one command, checks how many tasks it queued, runs them
 * and returns the single recorded answer. Tests pass the rid from a check on to download and
 * install, then look at the server's requests and the target program to see what really happened.
 * All of it runs on the test's thread.
 */
#include "launcher/host/update_commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/host/updater_test_support.h"

namespace kavro::host {
namespace {

using commands::Json;
using test_support::newer_version;
using test_support::run;
using ::testing::HasSubstr;

// `ok` tells a resolve from a reject; `value` is the JSON given to either.
struct Answer {
  bool ok = false;
  Json value;
};

// Writes to a vector shared with the test, because the command takes ownership of the reply and
// may destroy it before the test looks at the answers.
class RecordingReply : public commands::Reply {
 public:
  explicit RecordingReply(std::shared_ptr<std::vector<Answer>> answers)
      : answers_(std::move(answers)) {}
  void resolve(Json value) override { answers_->push_back({true, std::move(value)}); }
  void reject(Json value) override { answers_->push_back({false, std::move(value)}); }

 private:
  std::shared_ptr<std::vector<Answer>> answers_;
};

// Keeps the tasks until the test runs them, so that nothing runs on the caller's thread unseen.
class HeldTasks : public commands::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { held_.push_back(std::move(task)); }
  // Returns how many tasks were waiting. A task must not spawn another, since growing the vector
  // would upset the loop over it. Clearing also releases what the tasks captured, replies
  // included.
  std::size_t run_all() {
    const std::size_t n = held_.size();
    for (auto& task : held_) task();
    held_.clear();
    return n;
  }

 private:
  std::vector<std::function<void()>> held_;
};

class UpdateCommandsTest : public test_support::UpdaterTest {
 protected:
  // One call; answers: none yet when it went to the task runner, else the one answer.
  std::optional<Answer> call(Updater& updater, std::string_view name, Json arguments,
                             std::size_t expect_tasks) {
    auto answers = std::make_shared<std::vector<Answer>>();
    commands::Call c{std::string(name), std::move(arguments),
                     std::make_unique<RecordingReply>(answers)};
    EXPECT_TRUE(handle_update_command(updater, tasks_, c));
    // With tasks expected, an answer at this point would mean that the work ran on the caller's
    // thread. With none expected, the answer must already be there, as run_all then has nothing to
    // run.
    if (expect_tasks > 0) {
      EXPECT_TRUE(answers->empty()) << "answered before the task ran";
    }
    EXPECT_EQ(tasks_.run_all(), expect_tasks) << name;
    EXPECT_EQ(answers->size(), 1u) << name;
    // Keeps front() off an empty vector; callers test the optional before they use it.
    if (answers->size() != 1) return std::nullopt;
    return answers->front();
  }

  HeldTasks tasks_;
};

TEST_F(UpdateCommandsTest, CheckThenInstallByHandle) {
  server_.reply(feed_path(), {.body = feed(newer_version(), sign(new_program_))});
  server_.reply("/package", {.body = new_program_});
  Updater updater(settings());

  const auto checked = call(updater, kUpdaterCheckCommand, Json::object(), 1);
  ASSERT_TRUE(checked && checked->ok) << (checked ? checked->value.dump() : "");
  const Json& update = checked->value;
  ASSERT_TRUE(update["rid"].is_number_unsigned());
  // Comparing the whole text also catches a missing or extra field. The rid is copied from the
  // answer because its value is not fixed.
  EXPECT_EQ(update.dump(), Json({{"rid", update["rid"]},
                                 {"version", newer_version()},
                                 {"currentVersion", KAVRO_VERSION},
                                 {"notes", "Faster installs"},
                                 {"date", "2026-12-01T10:00:00Z"}})
                               .dump());

  // The additional "onEvent" argument must be ignored: only rid is read.
  const auto installed =
      call(updater, kUpdaterDownloadAndInstallCommand, {{"rid", update["rid"]}, {"onEvent", 7}}, 1);
  ASSERT_TRUE(installed && installed->ok) << (installed ? installed->value.dump() : "");
  EXPECT_TRUE(installed->value.is_null());
  // Running the target proves that the new program is in place and can be executed, beyond the
  // null answer.
  EXPECT_EQ(run(target_), newer_version() + "\n");
}

// Download fetches and verifies without touching the program; install puts in place what
// download kept for that handle, without fetching again, and only once.
TEST_F(UpdateCommandsTest, DownloadKeepsTheVerifiedPackageForInstall) {
  server_.reply(feed_path(), {.body = feed(newer_version(), sign(new_program_))});
  server_.reply("/package", {.body = new_program_});
  Updater updater(settings());
  const auto checked = call(updater, kUpdaterCheckCommand, Json::object(), 1);
  ASSERT_TRUE(checked && checked->ok) << (checked ? checked->value.dump() : "");
  const Json rid{{"rid", checked->value["rid"]}};
  // Counts package requests so far, so that a second fetch during install would show up.
  const auto fetches = [this] {
    return std::ranges::count(server_.requests(), std::string("/package"),
                              &kavro::test_support::RecordedRequest::path);
  };

  // The rid is known but nothing has been kept for it, so the refusal comes before any task is
  // queued.
  const auto early = call(updater, kUpdaterInstallCommand, rid, 0);
  ASSERT_TRUE(early && !early->ok);
  EXPECT_EQ(early->value, Json("this update has not been downloaded: download it first"));

  const auto downloaded = call(updater, kUpdaterDownloadCommand, rid, 1);
  ASSERT_TRUE(downloaded && downloaded->ok) << (downloaded ? downloaded->value.dump() : "");
  EXPECT_TRUE(downloaded->value.is_null());
  EXPECT_EQ(fetches(), 1);
  expect_untouched();

  const auto installed = call(updater, kUpdaterInstallCommand, rid, 1);
  ASSERT_TRUE(installed && installed->ok) << (installed ? installed->value.dump() : "");
  EXPECT_TRUE(installed->value.is_null());
  // Still 1: install used the kept package and did not ask the server again.
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(run(target_), newer_version() + "\n");

  // The successful install made the updater forget the package, so the same rid is refused as it
  // was before the download.
  const auto again = call(updater, kUpdaterInstallCommand, rid, 0);
  ASSERT_TRUE(again && !again->ok);
  EXPECT_EQ(again->value, Json("this update has not been downloaded: download it first"));
}

// A package that fails a check is not kept: install has nothing to put in place.
TEST_F(UpdateCommandsTest, DownloadThatFailsItsChecksKeepsNothing) {
  server_.reply(feed_path(), {.body = feed(newer_version(), sign(new_program_))});
  // The feed's signature is for `new_program_`, but the server sends other bytes, so the check
  // after the fetch must fail.
  server_.reply("/package", {.body = "#!/bin/sh\necho evil\n"});
  Updater updater(settings());
  const auto checked = call(updater, kUpdaterCheckCommand, Json::object(), 1);
  ASSERT_TRUE(checked && checked->ok);
  const Json rid{{"rid", checked->value["rid"]}};
  const auto downloaded = call(updater, kUpdaterDownloadCommand, rid, 1);
  ASSERT_TRUE(downloaded && !downloaded->ok);
  EXPECT_THAT(downloaded->value.get<std::string>(), HasSubstr("does not match the package"));
  // No task is expected: the failed download returned before reaching keep, so the lookup finds
  // nothing for this rid.
  const auto installed = call(updater, kUpdaterInstallCommand, rid, 0);
  ASSERT_TRUE(installed && !installed->ok);
  EXPECT_THAT(installed->value.get<std::string>(), HasSubstr("has not been downloaded"));
  expect_untouched();
}

TEST_F(UpdateCommandsTest, NoUpdateAndFailuresAnswerAsThePageExpects) {
  Updater updater(settings());
  // Status 204 from the feed means no update, which is a success with null and not a rejection.
  server_.reply(feed_path(), {.status = 204});
  const auto none = call(updater, kUpdaterCheckCommand, Json::object(), 1);
  ASSERT_TRUE(none && none->ok);
  EXPECT_TRUE(none->value.is_null());

  server_.reply(feed_path(), {.status = 500, .body = "down"});
  const auto failed = call(updater, kUpdaterCheckCommand, Json::object(), 1);
  ASSERT_TRUE(failed && !failed->ok);
  EXPECT_EQ(failed->value, Json("the update feed answered 500"));

  for (std::string_view name :
       {kUpdaterDownloadCommand, kUpdaterInstallCommand, kUpdaterDownloadAndInstallCommand}) {
    // A missing rid, a numeric string and a negative integer: none is converted, and each is
    // refused before a task is queued.
    for (const Json& arguments : {Json::object(), Json{{"rid", "1"}}, Json{{"rid", -1}}}) {
      const auto refused = call(updater, name, arguments, 0);
      ASSERT_TRUE(refused && !refused->ok);
      EXPECT_THAT(refused->value.get<std::string>(), HasSubstr("handle"))
          << name << " " << arguments.dump();
    }
    // 99 is a well-formed number, but neither check above found an update, so this updater has
    // remembered none and recall comes back empty.
    const auto unknown = call(updater, name, Json::object({{"rid", 99}}), 0);
    ASSERT_TRUE(unknown && !unknown->ok);
    EXPECT_THAT(unknown->value.get<std::string>(), HasSubstr("no update with this handle")) << name;
  }
  expect_untouched();
}

TEST_F(UpdateCommandsTest, OtherNamesAreNotItsOwn) {
  Updater updater(settings());
  for (std::string_view name :
       {"host.updater.downloadAndInstall", "host.updater", "play", "host.process.restart"}) {
    // The null reply makes the point strict: answering through it would crash, so the name must be
    // turned down before the reply is used. The first name differs from a real command only in its
    // spelling.
    commands::Call c{std::string(name), Json::object(), nullptr};
    EXPECT_FALSE(handle_update_command(updater, tasks_, c)) << name;
  }
  EXPECT_EQ(tasks_.run_all(), 0u);
}

}  // namespace
}  // namespace kavro::host
