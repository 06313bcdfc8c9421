#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/process.h"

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

}  // namespace
