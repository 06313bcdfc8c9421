// The exit's sweep of the children the app started. It cannot be undone in a process (no child
// starts after it), so it has a test program of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/wait.h"

namespace {

// Every live process whose group is `group`, as /proc shows them. A zombie is left out: an orphan's
// is its adopter's to reap, and some inits never do.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (rest && pgrp == group && state != "Z") found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

platform::SpawnRequest tool(const std::string& scenario) {
  platform::SpawnRequest req;
  req.program = TALLYFOX_SAMPLE_BIN;
  req.args = {"status"};
  req.env = {{"TALLYFOX_SAMPLE_SCENARIO", scenario}};
  return req;
}

// Runs the stand-ins the way the app's workers do (each watched on a thread of its own, with limits
// far beyond the test), then sweeps: every group is gone when the sweep returns, even one whose
// processes ignore SIGTERM, and no child of a group of its own starts afterwards.
TEST(ChildrenAtExit, EveryGroupEndsAndNoChildStartsAfter) {
  const char* scenarios[] = {"silent", "ignore-term,grandchild", "progress-only"};
  std::vector<std::thread> owners;
  std::vector<pid_t> groups;
  std::atomic<int> finished{0};
  for (const char* scenario : scenarios) {
    auto started = platform::spawn(tool(scenario));
    ASSERT_TRUE(started.child) << scenario << ": " << started.error;
    groups.push_back(started.child->pid());
    owners.emplace_back([child = std::move(*started.child), &finished]() mutable {
      platform::watch_child(child, platform::WatchLimits{});
      finished.fetch_add(1);
    });
  }
  // The grandchild that also ignores SIGTERM is up before the sweep.
  ASSERT_TRUE(testsupport::wait_until([&] { return group_members(groups[1]).size() >= 2; }));
  auto registered = platform::live_child_groups();
  std::sort(registered.begin(), registered.end());
  auto expected = groups;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registered, expected);

  platform::end_all_children(std::chrono::seconds{1});

  for (std::size_t i = 0; i < groups.size(); ++i)
    EXPECT_EQ(group_members(groups[i]), std::vector<pid_t>{}) << scenarios[i];
  EXPECT_EQ(platform::live_child_groups(), std::vector<pid_t>{});
  auto late = platform::spawn(tool("silent"));
  EXPECT_FALSE(late.child);
  EXPECT_EQ(late.error, ECANCELED);
  for (auto& t : owners) t.join();
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
