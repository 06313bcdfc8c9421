#pragma once
// Child processes: start a program in a process group of its own with its output on pipes, read
// both pipes under a watchdog, and stop the whole group when it overstays. Every fd we create is
// close-on-exec, stdin is /dev/null, and a child is always reaped.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SpawnRequest {
  std::string program;            // absolute path, or a bare name looked up on PATH
  std::vector<std::string> args;  // argv[1..]
  EnvPairs env;                   // set over the inherited environment, in order
  bool capture_output = true;     // stdout/stderr on pipes; otherwise on /dev/null
  bool new_session = false;       // setsid instead of a new group (detached launchers)
};

// A started child. Owns its pid and pipe ends; dropping it while the child still runs kills the
// child's process group and reaps it, so an abandoned run never leaves a process behind. A child
// with a group of its own is in the registry of live children from its start until its Child
// lets it go (end_all_children).
class Child {
 public:
  Child() = default;
  // `registered`: the pid is in the registry of live children, and this Child takes it out.
  Child(pid_t pid, int out_fd, int err_fd, int pid_fd, bool registered = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int pid_fd() const { return pid_fd_; }
  bool reaped() const { return reaped_; }

  // Non-blocking: true once the child has exited and been reaped (status in wait_status()).
  bool try_reap();
  // Blocks until reaped, at most `limit` (none: no limit). True when reaped.
  bool wait_for(std::optional<std::chrono::milliseconds> limit);
  int wait_status() const { return status_; }

  void close_stdout();
  void close_stderr();
  // Hands the pid to a background reaper; the Child no longer owns it.
  void detach();

 private:
  void release();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
  bool reaped_ = false;
  bool registered_ = false;
  int status_ = 0;
};

struct SpawnResult {
  std::optional<Child> child;
  int error = 0;  // errno of the failed start when child is empty
};

// Starts the child; once end_all_children has begun, a child with a group of its own is refused
// with ECANCELED.
SpawnResult spawn(const SpawnRequest& request);

// The exit's last word on children: SIGTERM to the group of every registered child, up to `grace`
// for the groups to empty and their leaders to be reaped by their owners, then SIGKILL to what is
// left and up to `grace` again. Returns once every group is gone or the grace ran out. From its
// start no new child with a group of its own is started.
void end_all_children(std::chrono::milliseconds grace);

// Keeps the registry's groups in the file `path` from now on, each with its leader's start time
// (from /proc) and this start's mark, which every child with a group of its own carries in its
// environment and passes on. A start after a crash or kill -9 can then end the runs the dead app
// left behind, and nothing else. The file goes when no group is left.
void record_children_in(const std::filesystem::path& path);

struct RecordedGroup {
  pid_t group = 0;
  unsigned long long leader_start = 0;  // clock ticks since boot, as /proc/<pid>/stat says
  std::string mark;                     // the start's mark; empty in a record from before marks
};

// Reads a record left by an earlier run and removes it.
std::vector<RecordedGroup> take_child_record(const std::filesystem::path& path);

// Ends what is left of recorded groups: SIGTERM, up to `grace`, then SIGKILL. Only processes shown
// to be the run's are signalled, each checked again just before its signal: those of the group
// whose environment holds the recorded mark; for a group recorded without a mark, its leader while
// it is the very process recorded (same start time) and the processes it started. A process that
// merely took a recorded number is never signalled. Answers how many groups still had processes.
std::size_t end_left_groups(const std::vector<RecordedGroup>& groups, std::chrono::milliseconds grace);

// Process groups of the children in the registry now (for diagnostics and tests).
std::vector<pid_t> live_child_groups();

// Stops a child and everything it started: SIGTERM to its group and to the descendants seen in
// /proc, up to `grace` for it to leave, then SIGKILL to all of them; always reaps the child.
void stop_process_tree(Child& child, std::chrono::milliseconds grace);

struct WatchLimits {
  std::chrono::milliseconds idle{std::chrono::seconds{600}};
  std::chrono::milliseconds total{std::chrono::seconds{900}};
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds grace{std::chrono::seconds{5}};
  // After the child exits, how long pipes held open by its descendants may still be read.
  std::chrono::milliseconds drain{std::chrono::seconds{2}};
  std::size_t stdout_cap = 20971520;
  std::size_t stderr_cap = 262144;
  // Called on the watching thread whenever bytes arrive on either pipe (progress included).
  std::function<void()> on_output;
};

struct WatchOutcome {
  enum class End { Exited, Signaled, IdleStop, TotalStop };
  End end = End::Exited;
  int exit_code = 0;  // Exited
  int signal = 0;     // Signaled
  std::string out;    // kept bytes, up to the caps
  std::string err;
  bool drain_cut = false;  // the drain limit passed and the group was killed
};

// Reads both pipes until the child has exited and the pipes are drained (bounded), stopping the
// tree at the first tick at or after the idle limit (no byte on either pipe) or the total limit.
WatchOutcome watch_child(Child& child, const WatchLimits& limits);

// Starts a program detached from us (own session, output on /dev/null) and reaps it in the
// background. The error is errno of the failed start.
int launch_detached(const std::string& program, const std::vector<std::string>& args);

// Pids of every process whose parent chain leads to `root` (not including root).
std::vector<pid_t> descendants_of(pid_t root);

}  // namespace platform
