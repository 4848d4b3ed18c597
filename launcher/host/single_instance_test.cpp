/*
 * Checks where the launcher's socket is placed, who may claim it, and how a second launch reaches
 * the first. The path tests build folders with chosen modes and owners and compare the path or
 * error that comes back. The hand-over tests keep one claimed instance listening, connect to it
 * from other threads through claim or a bare socket, and pump the default GLib context on the
 * test's own thread. Handlers therefore run inside that pumping, and what they append to needs no
 * lock. Cases that give a folder to another user need root and fail without it.
 */
#include "launcher/host/single_instance.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Permission bits of the entry itself: lstat does not follow a link, so a link is not mistaken for
// the folder behind it. A missing path answers 0, which no expected mode equals.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(InstanceSocketPath, TakesTheFirstPrivateFolderOfThisUser) {
  const std::string own = fmt::format("kavro-launcher-{}", ::geteuid());
  struct Case {
    const char* name;
    // False still passes the folder as `runtime`, but with mode 0755, so those cases cover a
    // runtime folder that is refused, not one that is unset.
    bool runtime_private;
    // What is in the temporary folder under `own` before the call.
    enum { kNothing, kPrivate, kOpenToOthers, kOtherOwner, kLinkToPrivate } shared;
    const char* used;  // "runtime", "temp" or "fallback"
  };
  // In the first case the shared folder is unusable on purpose: the runtime folder must win
  // without the shared one mattering. In the others the runtime folder is open, so the state of
  // the shared name alone decides between "temp" and "fallback".
  const Case kCases[] = {
      {"runtime folder of ours", true, Case::kOtherOwner, "runtime"},
      {"no runtime folder, shared name free", false, Case::kNothing, "temp"},
      {"no runtime folder, shared folder ours", false, Case::kPrivate, "temp"},
      {"shared folder open to others", false, Case::kOpenToOthers, "fallback"},
      {"shared folder of another user", false, Case::kOtherOwner, "fallback"},
      {"shared name a link", false, Case::kLinkToPrivate, "fallback"},
  };
  for (const Case& c : kCases) {
    kavro::test_support::TempFolder folder;
    const fs::path runtime = folder.path() / "runtime";
    const fs::path temp = folder.path() / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temp);
    ::chmod(runtime.c_str(), c.runtime_private ? 0700 : 0755);
    const fs::path shared = temp / own;
    switch (c.shared) {
      case Case::kNothing:
        break;
      case Case::kPrivate:
        ::mkdir(shared.c_str(), 0700);
        break;
      case Case::kOpenToOthers:
        ::mkdir(shared.c_str(), 0755);
        break;
      case Case::kOtherOwner:
        ::mkdir(shared.c_str(), 0700);
        // Any uid other than our own will do. Without root the chown fails; the case is then
        // reported as a failure and skipped, and the remaining cases still run.
        if (::chown(shared.c_str(), ::geteuid() + 4242, ::getegid()) != 0) {
          ADD_FAILURE() << c.name << ": only root can give a folder away: " << strerror(errno);
          continue;
        }
        break;
      case Case::kLinkToPrivate:
        // The link's target is ours and 0700, so the link itself is the only thing left to refuse.
        fs::create_directories(folder.path() / "mine");
        ::chmod((folder.path() / "mine").c_str(), 0700);
        fs::create_directory_symlink(folder.path() / "mine", shared);
        break;
    }
    // The fallback does not exist yet. Where a case ends there, the mode check below also proves
    // that the call made it, and made it 0700; the same holds for the shared folder in the
    // kNothing case.
    const InstancePlaces places{
        .runtime = runtime, .temp = temp, .fallback = folder.path() / "home-instance"};
    auto path = instance_socket_path("app.id", places);
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error();
    const fs::path want_folder = std::string_view(c.used) == "runtime" ? runtime
                                 : std::string_view(c.used) == "temp"  ? shared
                                                                       : places.fallback;
    EXPECT_EQ(*path, want_folder / "app.id.instance") << c.name;
    EXPECT_EQ(mode_of(want_folder), 0700u) << c.name;
  }
}

TEST(InstanceSocketPath, FallbackThatIsNotPrivateIsAnError) {
  kavro::test_support::TempFolder folder;
  const fs::path temp = folder.path() / "tmp";
  fs::create_directories(temp / fmt::format("kavro-launcher-{}", ::geteuid()));
  ::chmod((temp / fmt::format("kavro-launcher-{}", ::geteuid())).c_str(), 0777);
  const fs::path fallback = folder.path() / "open";
  ::mkdir(fallback.c_str(), 0755);
  // `runtime` stays unset and both other places are open to others. The error names the fallback,
  // the last place tried.
  auto path = instance_socket_path("app.id", InstancePlaces{.temp = temp, .fallback = fallback});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), fallback.string() + " is not a private folder of this user");
}

// Runs the main loop until `done` or `limit` has passed; answers `done()`.
template <typename Done>
bool pump_until(Done done, std::chrono::milliseconds limit) {
  // Each pass runs at most one non-blocking iteration and sleeps 5 ms, so `done` is looked at
  // again even when no event arrives. The last call to `done` counts a condition that came true
  // during the final sleep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// With no runtime folder and the shared name in the temporary folder taken by someone else, the
// socket lives under the launcher home, whose path may be far longer than a socket address
// holds: a first launch still listens there and a second one still hands over.
TEST(InstanceSocketPath, FallbackUnderALongHomeStillHandsOver) {
  const std::string own = fmt::format("kavro-launcher-{}", ::geteuid());
  const struct {
    std::size_t home_length;
    bool other_owner;  // else open to everyone
  } kCases[] = {{40, true}, {100, true}, {100, false}, {240, true}};
  // The socket path adds 40 characters to the home: 10 for "/.instance" and 30 for
  // "/games.kavro.Launcher.instance". A home of 40 gives 80, which fits the 108 bytes of sun_path
  // on Linux; homes of 100 and 240 give 140 and 280, which do not.
  for (const auto& c : kCases) {
    const std::string name = fmt::format("home of {} characters, shared folder {}", c.home_length,
                                         c.other_owner ? "of another user" : "open to all");
    kavro::test_support::TempFolder folder;
    const fs::path temp = folder.path() / "tmp";
    fs::create_directories(temp / own);
    if (c.other_owner) {
      ASSERT_EQ(::chown((temp / own).c_str(), ::geteuid() + 4242, ::getegid()), 0)
          << name << ": only root can give a folder away: " << strerror(errno);
    } else {
      ::chmod((temp / own).c_str(), 0777);
    }
    // Folders of at most 50 characters each, to exactly the length asked for (a step never
    // leaves one character over, which no folder can take).
    fs::path home = folder.path();
    // Leaves at least 3 characters to add, enough for a slash and a name. A longer temporary
    // folder would make the exact length unreachable.
    ASSERT_LT(home.string().size() + 2, c.home_length);
    while (home.string().size() < c.home_length) {
      const std::size_t left = c.home_length - home.string().size();
      std::size_t step = std::min<std::size_t>(left - 1, 50);
      // With 52 left, a slash and 50 letters would leave 1. So 49 letters go in, and the 2 then
      // left take a slash and one letter.
      if (left - (step + 1) == 1) --step;
      home /= std::string(step, 'h');
    }
    ASSERT_EQ(home.string().size(), c.home_length) << name;
    fs::create_directories(home);

    const InstancePlaces places{.temp = temp, .fallback = home / ".instance"};
    auto path = instance_socket_path("games.kavro.Launcher", places);
    ASSERT_TRUE(path.has_value()) << name << ": " << path.error();
    EXPECT_EQ(*path, home / ".instance" / "games.kavro.Launcher.instance") << name;

    auto first = SingleInstance::claim(*path, {"kavro-launcher"}, "/");
    ASSERT_TRUE(first.has_value()) << name << ": " << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first)) << name;
    std::vector<std::vector<std::string>> received;
    std::get<std::unique_ptr<SingleInstance>>(*first)->attach(
        [&](std::vector<std::string> arguments, std::string) { received.push_back(arguments); });
    std::atomic<bool> handed{false};
    // The second claim gets its own thread so that this one is free to pump the main loop, without
    // which the handler cannot run.
    std::thread second([&] {
      auto claim = SingleInstance::claim(*path, {"kavro-launcher", "second"}, "/");
      handed = claim && std::holds_alternative<HandedOver>(*claim);
    });
    EXPECT_TRUE(pump_until([&] { return !received.empty(); }, 20s)) << name;
    // The handler may run before the second claim has returned, so `handed` is final only after
    // the join.
    second.join();
    EXPECT_TRUE(handed) << name;
    EXPECT_THAT(received, ElementsAre(ElementsAre("kavro-launcher", "second"))) << name;
  }
}

// The socket's folder is checked as it is opened, whatever path led to it.
TEST(SingleInstanceClaim, RefusesAFolderThatIsNotPrivate) {
  kavro::test_support::TempFolder folder;
  const fs::path open = folder.path() / "open";
  ::mkdir(open.c_str(), 0755);
  // Goes to claim directly, without instance_socket_path, so the refusal must come from claim's
  // own check. The last expectation shows that no socket was left behind in the refused folder.
  auto claim = SingleInstance::claim(open / "app.instance", {"kavro-launcher"}, "/");
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), open.string() + " is not a private folder of this user");
  EXPECT_FALSE(fs::exists(open / "app.instance"));
}

// A first launcher on the default main context, pumped by the test's own thread.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may take `first_` as
  // set and listening.
  void SetUp() override {
    auto claim = SingleInstance::claim(socket_, {"first"}, "/");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim));
    first_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
    first_->attach([this](std::vector<std::string> arguments, std::string folder) {
      received_.emplace_back(std::move(arguments), std::move(folder));
    });
  }

  // A second launch, from a thread of its own, handed over while the main loop runs.
  void launch_again(std::vector<std::string> arguments, std::string folder,
                    std::chrono::milliseconds limit = 20s) {
    std::atomic<bool> handed{false};
    std::thread second([&] {
      auto claim = SingleInstance::claim(socket_, arguments, folder);
      handed = claim && std::holds_alternative<HandedOver>(*claim);
    });
    // Reading the size after the thread has started is fine: `received_` grows only while this
    // thread pumps the main loop, which begins on the next line.
    const std::size_t before = received_.size();
    EXPECT_TRUE(pump_until([&] { return received_.size() > before; }, limit))
        << "the hand-over did not reach the main loop";
    second.join();
    EXPECT_TRUE(handed);
  }

  // A bare client that skips claim, so a test can send nothing, a fragment or nonsense. The zeroed
  // address and the copy of at most size - 1 bytes keep sun_path terminated; the socket path must
  // fit in it, or the connection goes to a shortened name.
  UniqueFd connect_raw() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    return fd;
  }

  // Declared first because `socket_` is built from it, and so destroyed last: the folder is still
  // there while `first_` shuts down. It must be private to this user, or claim fails in SetUp.
  kavro::test_support::TempFolder folder_;
  fs::path socket_ = folder_.path() / "app.instance";
  std::unique_ptr<SingleInstance> first_;
  std::vector<std::pair<std::vector<std::string>, std::string>> received_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsArgumentsAndFolder) {
  launch_again({"kavro-launcher", "divuvuzoz://join?code=X"}, "/work/here");
  ASSERT_EQ(received_.size(), 1u);
  // The program name travels as the first argument, and the link arrives unchanged.
  EXPECT_THAT(received_[0].first, ElementsAre("kavro-launcher", "divuvuzoz://join?code=X"));
  EXPECT_EQ(received_[0].second, "/work/here");
}

// Silent connections, more of them than are read at once, and one that trickles a byte now and
// then: a real second launch still gets through at once.
TEST_F(SingleInstanceTest, SilentAndTricklingClientsDoNotHoldUpASecondLaunch) {
  // The vector holds the connections open until the test ends; closing one early would free its
  // place.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(connect_raw());
  std::atomic<bool> stop{false};
  // The connection is made while the lambda is created, so it is waiting before the second launch
  // starts. It never sends a line break, so its message never completes. MSG_NOSIGNAL turns a
  // closed peer into a failed send instead of a SIGPIPE that would end the test program.
  std::thread trickler([&, fd = connect_raw()] {
    while (!stop && ::send(fd.get(), "{", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(300ms);
  });
  launch_again({"kavro-launcher", "second"}, "/", 10s);
  stop = true;
  trickler.join();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_THAT(received_[0].first, ElementsAre("kavro-launcher", "second"));
}

// A client that never finishes its message is cut off after an overall deadline, however often
// it writes a byte.
TEST_F(SingleInstanceTest, TricklingClientIsCutOff) {
  // A byte every 200 ms would keep resetting a timeout that counts only idle time, so only a limit
  // on the whole message can end this client. It notices the cut when a send fails.
  std::atomic<bool> cut_off{false};
  std::thread trickler([&, fd = connect_raw()] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::send(fd.get(), " ", 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // Waits longer than the client's own 20 s, so that the client has settled the result either way
  // before the join.
  pump_until([&] { return cut_off.load(); }, 25s);
  trickler.join();
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(received_.empty());
}

// Only a whole line that reads as a hand-over reaches the handler; the rest get no answer.
TEST_F(SingleInstanceTest, OnlyACompleteMessageIsHandedOver) {
  // Each one breaks a single rule: no line end, no JSON, a number among the arguments, no
  // arguments, and an array in place of an object.
  const char* kMessages[] = {
      R"({"arguments":["kavro-launcher","cut"],"folder":"/"})",  // no line break
      "not json\n",
      R"({"arguments":["kavro-launcher",1]})"
      "\n",
      R"({"folder":"/"})"
      "\n",
      "[]\n",
  };
  for (const char* message : kMessages) {
    // Shutting down only the sending side tells the launcher that nothing more will come, while an
    // answer could still be read.
    UniqueFd fd = connect_raw();
    ASSERT_EQ(::send(fd.get(), message, std::strlen(message), MSG_NOSIGNAL),
              static_cast<ssize_t>(std::strlen(message)));
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    std::atomic<bool> closed{false};
    // recv returns 0 once the launcher closes the connection, which ends the loop. `answer` is
    // read only after the join, so it needs no lock.
    std::thread reader([&] {
      char c;
      while (::recv(fd.get(), &c, 1, 0) == 1) answer += c;
      closed = true;
    });
    pump_until([&] { return closed.load(); }, 10s);
    ::shutdown(fd.get(), SHUT_RDWR);
    // If the launcher has not closed within 10 s, the full shutdown above wakes the blocked recv,
    // so this join cannot hang.
    reader.join();
    EXPECT_EQ(answer, "") << message;
  }
  EXPECT_TRUE(received_.empty());
  // The refused messages must not have stopped the listener: a proper launch still gets through,
  // and it is the only one received.
  launch_again({"kavro-launcher"}, "/");
  EXPECT_EQ(received_.size(), 1u);
}

}  // namespace
}  // namespace kavro::host
