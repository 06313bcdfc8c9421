// The exit's sweep of the children the app started. It cannot be undone in a process (no child
// starts after it), so it has a test program of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The clock start times count in: clock ticks since boot.
unsigned long long ticks_since_boot() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// Set in the copy of this program that runs inside a pid namespace of its own.
constexpr const char* kInsideVariable = "TALLYFOX_TEST_IN_PID_NAMESPACE";
// The inside copy's exit status when the namespace does not let it choose a pid.
constexpr int kNoPidChoice = 77;

// What a double-forking daemon leaves behind, with the daemon given pid `number`: that process
// made itself a group (and session) of its own, started a child in it and exited. Answers the
// child, which is then the only process of group `number`; -1 when `number` could not be had.
pid_t leave_a_daemon_child_at(pid_t number) {
  int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (last < 0) return -1;
  std::string text = std::to_string(number - 1);
  bool set = ::write(last, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(last);
  if (!set) return -1;
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) return -1;
  pid_t daemon = ::fork();
  if (daemon == 0) {
    if (::getpid() != number) ::_exit(3);
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(link[1], &child, sizeof child);
    ::_exit(0);
  }
  ::close(link[1]);
  pid_t child = -1;
  if (::read(link[0], &child, sizeof child) != sizeof child) child = -1;
  ::close(link[0]);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  return daemon == number ? child : -1;
}

// Where this user may make a pid namespace (as root, or through a user namespace), the command
// that runs a program in a new one; none where neither is allowed.
std::optional<std::string> pid_namespace_prefix() {
  for (const char* prefix :
       {"unshare --pid --fork --mount-proc", "unshare --user --map-root-user --pid --fork --mount-proc"})
    if (std::system((std::string(prefix) + " true >/dev/null 2>&1").c_str()) == 0) return std::string(prefix);
  return std::nullopt;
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
// names but that started at another time (a reused pid). The record is one an older version wrote,
// without marks: only the recorded leader and what it started can be told to be the run's.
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
  const std::string path = ::testing::TempDir() + "children-old-record";
  std::ofstream(path) << left.pid() << " " << start_time(left.pid()) << "\n"
                      << other.pid() << " " << start_time(other.pid()) - 1 << "\n";
  auto record = platform::take_child_record(path);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the record stays after it was taken";

  EXPECT_EQ(platform::end_left_groups(record, std::chrono::milliseconds{500}), 1u);

  EXPECT_TRUE(testsupport::wait_until([&] { return group_members(left.pid()).empty(); }))
      << "the left run's processes outlived the sweep";
  EXPECT_EQ(group_members(other.pid()), std::vector<pid_t>{other.pid()}) << "a reused pid was signalled";
}

// A killed app's runs end at the next start even where their leader is gone, yet a process that
// merely took a recorded number is spared: here a daemon took the number of a run that had ended,
// made it a group of its own and left a child in it. Recorded with the mark, and again as a record
// from before marks, the number names only that child. Pids can be chosen only in a pid namespace
// of the test's own, so the test runs again inside one.
TEST(ChildrenAtExit, OnlyRunsOfTheDeadStartEndNotAProcessThatTookTheirNumber) {
  if (!std::getenv(kInsideVariable)) {
    auto prefix = pid_namespace_prefix();
    if (!prefix) GTEST_SKIP() << "no pid namespace may be made here (unshare refused)";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        std::string(kInsideVariable) + "=1 " + *prefix + " " + self +
        " --gtest_filter=ChildrenAtExit.OnlyRunsOfTheDeadStartEndNotAProcessThatTookTheirNumber";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    if (WEXITSTATUS(status) == kNoPidChoice) GTEST_SKIP() << "the pid namespace does not let a pid be chosen";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside its pid namespace (its output is above)";
    return;
  }

  const std::string record = ::testing::TempDir() + "children-reuse-record";
  platform::record_children_in(record);
  auto ended = platform::spawn(tool("silent"));  // ends before the sweep; its number is taken
  auto headless = platform::spawn(tool("ignore-term,grandchild"));  // its leader dies, the rest stays
  auto whole = platform::spawn(tool("ignore-term"));                // still led by the process recorded
  ASSERT_TRUE(ended.child && headless.child && whole.child);
  const pid_t taken = ended.child->pid(), headless_group = headless.child->pid(),
              whole_group = whole.child->pid();
  const unsigned long long taken_start = start_time(taken);
  ASSERT_TRUE(testsupport::wait_until([&] { return group_members(headless_group).size() >= 2; }));
  // What the dead start's record holds, and the same number as a record from before marks.
  auto recorded = platform::take_child_record(record);
  ASSERT_EQ(recorded.size(), 3u);
  recorded.push_back({taken, taken_start, ""});

  ended.child.reset();  // killed and reaped: its number is free
  ::kill(headless_group, SIGKILL);
  headless.child->wait_for(std::nullopt);
  ASSERT_EQ(group_members(headless_group).size(), 1u) << "the grandchild should outlive its leader";
  // A process started within the run's own clock tick would carry its start time too: the number is
  // taken once the clock has moved on, as it has for any real reuse of a number.
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_since_boot() > taken_start + 1; }));
  const pid_t unrelated = leave_a_daemon_child_at(taken);
  if (unrelated < 0) {
    std::printf("cannot choose pid %d in this pid namespace\n", static_cast<int>(taken));
    std::fflush(stdout);
    std::_Exit(kNoPidChoice);
  }
  ASSERT_EQ(group_members(taken), std::vector<pid_t>{unrelated});
  ASSERT_GT(start_time(unrelated), taken_start);

  EXPECT_EQ(platform::end_left_groups(recorded, std::chrono::milliseconds{500}), 2u);

  EXPECT_TRUE(testsupport::wait_until([&] { return group_members(headless_group).empty(); }))
      << "the grandchild whose leader was gone outlived the sweep";
  EXPECT_TRUE(testsupport::wait_until([&] { return group_members(whole_group).empty(); }))
      << "the run whose leader was still there outlived the sweep";
  EXPECT_EQ(group_members(taken), std::vector<pid_t>{unrelated}) << "the daemon's child was signalled";
  ::kill(unrelated, SIGKILL);
}

}  // namespace
