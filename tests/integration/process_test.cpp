#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

namespace {

// A descriptor opened without close-on-exec, as libraries we load do, must still not reach a
// child: it gets standard input, output and error only.
TEST(Process, ChildGetsOnlyStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int leaky_high = ::dup2(leaky, 200);
  ASSERT_EQ(leaky_high, 200);

  platform::SpawnRequest req;
  req.program = "ls";
  req.args = {"-1", "/proc/self/fd"};
  auto started = platform::spawn(req);
  ASSERT_TRUE(started.child) << started.error;
  auto outcome = platform::watch_child(*started.child, {});
  ::close(leaky);
  ::close(leaky_high);
  ASSERT_EQ(outcome.end, platform::WatchOutcome::End::Exited);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;

  std::set<std::string> listed;
  std::istringstream lines(outcome.out);
  for (std::string fd; std::getline(lines, fd);) listed.insert(fd);
  // The listing's own handle on the folder is the lowest free number: 3.
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3"})) << outcome.out;
}

bool registered(pid_t group) {
  auto groups = platform::live_child_groups();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A child is in the registry of live children while its Child holds it, whichever way the run
// ends; a detached launch (a session of its own, meant to outlive us) never is.
TEST(Process, ARunLeavesTheRegistryWhenItsChildLetsGo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool watch;  // watched to its end, or dropped while it still runs
  };
  const Case cases[] = {{"ends normally", {"-c", "exit 0"}, true},
                        {"fails", {"-c", "exit 3"}, true},
                        {"dropped while running", {"-c", "sleep 60"}, false}};
  for (const auto& c : cases) {
    platform::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = c.args;
    pid_t group = 0;
    {
      auto started = platform::spawn(req);
      ASSERT_TRUE(started.child) << c.name;
      group = started.child->pid();
      EXPECT_TRUE(registered(group)) << c.name;
      if (c.watch) platform::watch_child(*started.child, {});
    }
    EXPECT_FALSE(registered(group)) << c.name;
  }
  platform::SpawnRequest detached;
  detached.program = "/bin/true";
  detached.capture_output = false;
  detached.new_session = true;
  auto started = platform::spawn(detached);
  ASSERT_TRUE(started.child);
  EXPECT_FALSE(registered(started.child->pid()));
}

}  // namespace
