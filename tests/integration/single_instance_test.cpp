// The single-instance facility in one process: a second claim hands its message over; an
// oversized hand-over is dropped; a released hold lets the next claim become the first.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "support/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace testsupport;

TEST(SingleInstance, HandsOverAndReleases) {
  TempDir dir;
  auto first = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  std::mutex m;
  std::vector<platform::InstanceMessage> got;
  (*first)->listen([&](platform::InstanceMessage msg) {
    std::lock_guard g(m);
    got.push_back(std::move(msg));
  });

  auto second = platform::claim_instance(dir.path(), "app", {"/home", {"prog", "--reload-settings", "ü"}});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // handed over
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0].cwd, "/home");
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "--reload-settings", "ü"}));

  // A peer that sends more than the cap is dropped unread.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.path() / "app.sock").c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string big = R"({"cwd":"/","args":[")" + std::string(platform::kInstanceMessageCap, 'a') + "\"]}";
  (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[8];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // no acknowledgement
  ::close(fd);
  // Malformed hand-overs are dropped as well, and the facility keeps serving.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)::send(fd, "{\"args\":7}", 10, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  auto third = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[1].args, std::vector<std::string>{"prog"});

  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
  auto next = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

// The launcher's startup id and activation token go over beside the arguments, also when the
// arguments are too long to go over; a message without them (an older start) still counts.
TEST(SingleInstance, PassesTheLaunchersActivation) {
  TempDir dir;
  auto first = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(first && *first);
  std::mutex m;
  std::vector<platform::InstanceMessage> got;
  (*first)->listen([&](platform::InstanceMessage msg) {
    std::lock_guard g(m);
    got.push_back(std::move(msg));
  });
  const std::string too_long(platform::kActivationIdCap + 1, 't');
  struct Case {
    const char* what;
    platform::InstanceMessage sent;
    std::vector<std::string> args, startup_id_and_token;
  };
  const Case cases[] = {
      {"both", {"/", {"prog"}, "launcher-1_TIME42", "wl-token"}, {"prog"}, {"launcher-1_TIME42", "wl-token"}},
      {"none", {"/", {"prog"}}, {"prog"}, {"", ""}},
      {"an overlong token is left out", {"/", {"prog"}, "id", too_long}, {"prog"}, {"id", ""}},
      {"arguments too long to send",
       {"/", {"prog", std::string(platform::kInstanceMessageCap, 'a')}, "id", "tok"},
       {},
       {"id", "tok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard g(m);
      got.clear();
    }
    auto second = platform::claim_instance(dir.path(), "app", c.sent);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard g(m);
      return got.size() == 1;
    }));
    EXPECT_EQ(got[0].args, c.args);
    EXPECT_EQ((std::vector<std::string>{got[0].startup_id, got[0].activation_token}), c.startup_id_and_token);
  }

  // Members of the wrong type cost only the focus, not the hand-over.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.path() / "app.sock").c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string odd = R"({"cwd":"/","args":["prog"],"startupId":7,"activationToken":null})";
  (void)::send(fd, odd.data(), odd.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return got.size() == 2;
  }));
  ::close(fd);
  EXPECT_EQ(got[1].args, std::vector<std::string>{"prog"});
  EXPECT_EQ(got[1].startup_id, "");
}
