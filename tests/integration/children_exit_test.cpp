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
#include <filesystem>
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

// Field 22 of /proc/<pid>/stat.
unsigned long long start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long start = 0;
  rest >> start;
  return start;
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
  const std::string record = ::testing::TempDir() + "children-exit-record";
  platform::record_children_in(record);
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
  // The record a start after a kill -9 reads: every group with its leader's start time.
  auto recorded = platform::take_child_record(record);
  ASSERT_EQ(recorded.size(), groups.size());
  for (const auto& g : recorded) {
    EXPECT_NE(std::find(groups.begin(), groups.end(), g.group), groups.end());
    EXPECT_EQ(g.leader_start, start_time(g.group));
  }

  platform::end_all_children(std::chrono::seconds{1});

  for (std::size_t i = 0; i < groups.size(); ++i)
    EXPECT_EQ(group_members(groups[i]), std::vector<pid_t>{})
        << scenarios[i] << ": still running after the sweep";
  EXPECT_EQ(platform::live_child_groups(), std::vector<pid_t>{});
  EXPECT_FALSE(std::filesystem::exists(record)) << "no group left, yet the record stays";
  auto late = platform::spawn(tool("silent"));
  EXPECT_FALSE(late.child);
  EXPECT_EQ(late.error, ECANCELED);
  // The owners' watches end only with their children. What a broken sweep left is ended here, so
  // the test reports its failure instead of waiting forever.
  if (!testsupport::wait_until([&] { return finished.load() == 3; }, std::chrono::seconds{30})) {
    ADD_FAILURE() << "the owners of the tool runs were still waiting 30 s after the sweep";
    for (pid_t g : groups) ::kill(-g, SIGKILL);
  }
  for (auto& t : owners) t.join();
  EXPECT_EQ(finished.load(), 3);
}

// What a killed app left behind ends at the next start: a group whose leader is the process
// recorded, even when it and its grandchild ignore SIGTERM; never a process whose pid the record
// names but that started at another time (a reused pid).
TEST(ChildrenAtExit, RunsLeftByAKilledAppEndAndReusedPidsAreSpared) {
  auto unregistered = [](const std::string& scenario) {
    platform::SpawnRequest req = tool(scenario);
    req.new_session = true;  // a group of its own, outside this process's registry
    req.capture_output = false;
    auto started = platform::spawn(req);
    EXPECT_TRUE(started.child) << scenario << ": " << started.error;
    return std::move(*started.child);
  };
  platform::Child left = unregistered("ignore-term,grandchild");
  platform::Child other = unregistered("silent");
  ASSERT_TRUE(testsupport::wait_until([&] { return group_members(left.pid()).size() >= 2; }));
  // The second entry is an older process whose pid `other` has since been given.
  std::vector<platform::RecordedGroup> record{{left.pid(), start_time(left.pid())},
                                              {other.pid(), start_time(other.pid()) - 1}};

  EXPECT_EQ(platform::end_left_groups(record, std::chrono::milliseconds{500}), 1u);

  EXPECT_TRUE(testsupport::wait_until([&] { return group_members(left.pid()).empty(); }))
      << "the left run's processes outlived the sweep";
  EXPECT_EQ(group_members(other.pid()), std::vector<pid_t>{other.pid()}) << "a reused pid was signalled";
}

}  // namespace
