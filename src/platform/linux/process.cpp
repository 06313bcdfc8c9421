#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/json.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 32768;
constexpr std::size_t kInitialKeep = 8192;
constexpr auto kReapPoll = milliseconds{10};
constexpr auto kGroupPoll = milliseconds{25};
// Every tool run of one start carries this start's mark in its environment, and so does whatever
// it starts: a start after a kill -9 ends only processes that show the mark it recorded.
constexpr const char* kRunMarkVariable = "TALLYFOX_MENUBAR_RUN_MARK";
constexpr std::size_t kRunMarkBytes = 16;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_pid_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

std::vector<std::string> build_environment(const EnvPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    std::string prefix = name + "=";
    auto it =
        std::find_if(env.begin(), env.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    if (it != env.end())
      *it = prefix + value;
    else
      env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Field 22 of /proc/<pid>/stat: start time in clock ticks, to tell a pid from its reuse.
struct ProcInfo {
  char state = '?';
  pid_t ppid = 0;
  pid_t group = 0;
  unsigned long long start = 0;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  std::istringstream in(json::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(""));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcInfo info;
  rest >> info.state >> info.ppid >> info.group;
  std::string skip;
  for (int field = 6; field < 22 && rest; ++field) rest >> skip;
  rest >> info.start;
  if (!rest) return std::nullopt;
  return info;
}

std::map<pid_t, ProcInfo> all_processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (auto info = proc_info(static_cast<pid_t>(pid))) out[static_cast<pid_t>(pid)] = *info;
  }
  ::closedir(dir);
  return out;
}

std::vector<std::pair<pid_t, unsigned long long>> tree_below(pid_t root) {
  auto procs = all_processes();
  std::vector<std::pair<pid_t, unsigned long long>> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, info] : procs) {
      if (info.ppid != parent || pid == root) continue;
      if (std::any_of(found.begin(), found.end(), [pid = pid](auto& f) { return f.first == pid; })) continue;
      found.emplace_back(pid, info.start);
      frontier.push_back(pid);
    }
  }
  return found;
}

void signal_tree(pid_t group, const std::vector<std::pair<pid_t, unsigned long long>>& seen, int sig) {
  ::kill(-group, sig);
  for (const auto& [pid, start] : seen) {
    auto now = proc_info(pid);
    if (now && now->start == start) ::kill(pid, sig);
  }
}

// Libraries we load open files without close-on-exec (the web engine keeps /dev/urandom open),
// so the child closes everything above standard error itself.
void close_inherited_descriptors(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // No close-from action: mark every descriptor above standard error close-on-exec instead. None
  // of ours is meant for a child.
  (void)actions;
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
#endif
}

void keep(std::string& buffer, const char* data, std::size_t n, std::size_t cap) {
  if (buffer.size() >= cap) return;
  buffer.append(data, std::min(n, cap - buffer.size()));
}

// The children with a group of their own that are still ours. Leaked on purpose: the threads that
// own children run on while exit destroys statics.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> groups;
  bool closing = false;
  // Where the groups are kept on disk while the app runs (empty: nowhere), each with its
  // leader's start time.
  std::filesystem::path record;
  std::map<pid_t, unsigned long long> starts;
  std::string mark;  // this start's mark, made on first use; never changes after
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// 128 random bits in hex: no other start, and no program of another, comes up with the same.
std::string new_run_mark() {
  unsigned char bytes[kRunMarkBytes] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the pid and the clock still tell this start from any other of this boot.
    auto now = static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &now, sizeof now);
    auto pid = static_cast<unsigned long long>(::getpid());
    std::memcpy(bytes + sizeof now, &pid, sizeof pid);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The registry's lock held.
const std::string& run_mark(Registry& r) {
  if (r.mark.empty()) r.mark = new_run_mark();
  return r.mark;
}

// Rewrites the record from the registry (its lock held): "<group> <leader start> <mark>" a line. Made
// for a process that dies without a word, not for a power cut, so it is renamed into place without
// a sync. No group left, no record.
void write_record(Registry& r) {
  if (r.record.empty()) return;
  if (r.groups.empty()) {
    ::unlink(r.record.c_str());
    return;
  }
  std::string text;
  for (pid_t g : r.groups)
    text += std::to_string(g) + " " + std::to_string(r.starts[g]) + " " + run_mark(r) + "\n";
  std::string temp = r.record.string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), r.record.c_str()) != 0) ::unlink(temp.c_str());
}

void unregister_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.groups.erase(std::remove(r.groups.begin(), r.groups.end(), pid), r.groups.end());
  r.starts.erase(pid);
  write_record(r);
  r.changed.notify_all();
}

// A group is alive while a process of it runs; a zombie is dead (its leader's zombie is ours and
// stays in the registry until reaped; others belong to whoever adopted them, and an init that
// never reaps would otherwise keep a group alive for good).
bool group_alive(pid_t group) {
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  for (const auto& [pid, info] : all_processes())
    if (info.group == group && info.state != 'Z') return true;
  return false;
}

// Waits until no group of `watched` has a process left (a leader its owner has not reaped yet
// counts) and the registry holds none of them, or until `deadline`. Drops the emptied groups.
void wait_groups_gone(std::vector<pid_t>& watched, Clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  while (true) {
    std::erase_if(watched, [&](pid_t g) {
      return !group_alive(g) && std::find(r.groups.begin(), r.groups.end(), g) == r.groups.end();
    });
    if (watched.empty() || Clock::now() >= deadline) return;
    // Owners announce a release; a group's last process leaving is only seen by looking again.
    r.changed.wait_until(lock, std::min(deadline, Clock::now() + kGroupPoll));
  }
}

}  // namespace

Child::Child(pid_t pid, int out_fd, int err_fd, int pid_fd, bool registered)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), pid_fd_(pid_fd), registered_(registered) {}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release();
  pid_ = std::exchange(other.pid_, -1);
  out_fd_ = std::exchange(other.out_fd_, -1);
  err_fd_ = std::exchange(other.err_fd_, -1);
  pid_fd_ = std::exchange(other.pid_fd_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  registered_ = std::exchange(other.registered_, false);
  status_ = other.status_;
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fd(pid_fd_);
  if (registered_) unregister_child(pid_);
  registered_ = false;
  pid_ = -1;
}

bool Child::try_reap() {
  if (reaped_ || pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    reaped_ = true;
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;
  }
  return reaped_;
}

bool Child::wait_for(std::optional<milliseconds> limit) {
  if (try_reap()) return true;
  if (!limit) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = st;
    reaped_ = true;
    return true;
  }
  auto deadline = Clock::now() + *limit;
  while (true) {
    if (try_reap()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    if (pid_fd_ >= 0) {
      pollfd p{pid_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
    } else {
      std::this_thread::sleep_for(std::min(left, kReapPoll));
    }
  }
}

void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

void Child::detach() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
  if (pid_ > 0 && !reaped_) {
    pid_t pid = pid_;
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  if (registered_) unregister_child(pid_);
  registered_ = false;
  pid_ = -1;
  reaped_ = true;
}

SpawnResult spawn(const SpawnRequest& request) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (request.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {std::nullopt, errno};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return {std::nullopt, e};
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  close_inherited_descriptors(actions);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Whatever we ignore (SIGPIPE above all) must not stay ignored in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // A child of our own group is started and registered in one step under the registry's lock, so
  // the exit's sweep either sees it or it is never started.
  const bool registered = !request.new_session;
  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.program);
  for (const auto& a : request.args) argv_strings.push_back(a);
  auto argv = pointers(argv_strings);
  EnvPairs env_pairs = request.env;
  if (registered) {
    std::lock_guard lock(registry().mutex);
    env_pairs.emplace_back(kRunMarkVariable, run_mark(registry()));
  }
  auto env_strings = build_environment(env_pairs);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  bool bare = request.program.find('/') == std::string::npos;
  std::unique_lock hold(registry().mutex, std::defer_lock);
  int rc = 0;
  if (registered) {
    hold.lock();
    if (registry().closing) rc = ECANCELED;
  }
  if (rc == 0)
    rc = bare ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data())
              : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc == 0 && registered) {
    Registry& r = registry();
    r.groups.push_back(pid);
    // Read before anyone reaps the child, so the start time is this very process's.
    if (auto info = proc_info(pid)) r.starts[pid] = info->start;
    write_record(r);
  }
  if (hold.owns_lock()) hold.unlock();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  if (request.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (rc != 0) {
    if (request.capture_output) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    return {std::nullopt, rc};
  }
  return {Child(pid, out_pipe[0], err_pipe[0], open_pid_fd(pid), registered), 0};
}

void end_all_children(milliseconds grace) {
  Registry& r = registry();
  std::vector<pid_t> watched;
  {
    std::lock_guard lock(r.mutex);
    r.closing = true;
    watched = r.groups;
    // Under the lock, so no owner reaps and lets go of a leader between the look and the signal.
    for (pid_t g : watched) ::kill(-g, SIGTERM);
  }
  if (watched.empty()) return;
  wait_groups_gone(watched, Clock::now() + grace);
  if (watched.empty()) return;
  {
    std::lock_guard lock(r.mutex);
    for (pid_t g : watched) ::kill(-g, SIGKILL);
  }
  wait_groups_gone(watched, Clock::now() + grace);
}

void record_children_in(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.record = path;
  write_record(r);
}

std::vector<RecordedGroup> take_child_record(const std::filesystem::path& path) {
  std::vector<RecordedGroup> out;
  std::istringstream in(json::read_file(path).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long group = 0;
    unsigned long long start = 0;
    std::string mark;
    if (!(fields >> group >> start)) continue;
    fields >> mark;  // none in a record written before runs were marked
    if (group > 1 && group <= std::numeric_limits<pid_t>::max())
      out.push_back({static_cast<pid_t>(group), start, mark});
  }
  ::unlink(path.c_str());
  return out;
}

namespace {

// Whether process `pid` was started with `entry` ("NAME=value") in its environment. One whose
// environment we may not read is not ours.
bool environment_holds(pid_t pid, const std::string& entry) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, end - pos, entry) == 0) return true;
    pos = end + 1;
  }
  return false;
}

std::string mark_entry(const RecordedGroup& g) {
  return g.mark.empty() ? std::string() : std::string(kRunMarkVariable) + "=" + g.mark;
}

// The processes of a recorded group that can be shown to be that run's. A marked run: every
// process of the group that carries the mark. A run recorded without a mark: its leader while
// it is the very process recorded (same pid, same start time, still leading the group), and what
// it started; once that leader is gone nothing proves a process is ours, so none is taken.
std::vector<std::pair<pid_t, unsigned long long>> left_of(const RecordedGroup& g,
                                                          const std::map<pid_t, ProcInfo>& procs) {
  std::vector<std::pair<pid_t, unsigned long long>> out;
  if (g.mark.empty()) {
    auto leader = procs.find(g.group);
    if (leader == procs.end() || leader->second.start != g.leader_start || leader->second.group != g.group ||
        leader->second.state == 'Z')
      return out;
    out.emplace_back(g.group, g.leader_start);
    for (const auto& entry : tree_below(g.group))
      if (auto it = procs.find(entry.first); it != procs.end() && it->second.state != 'Z')
        out.push_back(entry);
    return out;
  }
  const std::string entry = mark_entry(g);
  for (const auto& [pid, info] : procs)
    if (info.group == g.group && info.state != 'Z' && environment_holds(pid, entry))
      out.emplace_back(pid, info.start);
  return out;
}

// Signals `pid` only if it is still the process seen (same start time) and, for a marked run,
// still shows the mark. Through a pidfd opened before the checks where there is one, so the
// process checked is the process signalled even if the pid is given again in between.
void signal_if_still_ours(pid_t pid, unsigned long long start, const std::string& entry, int sig) {
  int fd = open_pid_fd(pid);
  auto now = proc_info(pid);
  bool ours = now && now->start == start && (entry.empty() || environment_holds(pid, entry));
  if (ours) {
#ifdef SYS_pidfd_send_signal
    if (fd >= 0)
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    else
      ::kill(pid, sig);
#else
    ::kill(pid, sig);
#endif
  }
  close_fd(fd);
}

}  // namespace

std::size_t end_left_groups(const std::vector<RecordedGroup>& groups, milliseconds grace) {
  auto signal_all = [&](int sig) {
    auto procs = all_processes();
    std::size_t hit = 0;
    for (const auto& g : groups) {
      auto left = left_of(g, procs);
      if (!left.empty()) ++hit;
      const std::string entry = mark_entry(g);
      for (const auto& [pid, start] : left) signal_if_still_ours(pid, start, entry, sig);
    }
    return hit;
  };
  std::size_t ended = signal_all(SIGTERM);
  if (ended == 0) return 0;
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    auto procs = all_processes();
    if (std::all_of(groups.begin(), groups.end(), [&](const auto& g) { return left_of(g, procs).empty(); }))
      return ended;
    std::this_thread::sleep_for(kGroupPoll);
  }
  signal_all(SIGKILL);
  return ended;
}

std::vector<pid_t> live_child_groups() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.groups;
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out;
  for (const auto& [pid, start] : tree_below(root)) out.push_back(pid);
  return out;
}

void stop_process_tree(Child& child, milliseconds grace) {
  if (child.pid() <= 0) return;
  pid_t group = child.pid();
  if (child.try_reap()) {
    ::kill(-group, SIGKILL);
    return;
  }
  auto seen = tree_below(group);
  signal_tree(group, seen, SIGTERM);
  child.wait_for(grace);
  // Descendants started since the first look, and whatever ignored SIGTERM, go now.
  for (const auto& entry : tree_below(group))
    if (std::none_of(seen.begin(), seen.end(), [&](auto& s) { return s.first == entry.first; }))
      seen.push_back(entry);
  signal_tree(group, seen, SIGKILL);
  child.wait_for(std::nullopt);
}

WatchOutcome watch_child(Child& child, const WatchLimits& limits) {
  WatchOutcome outcome;
  outcome.out.reserve(kInitialKeep);
  outcome.err.reserve(kInitialKeep);
  std::vector<char> chunk(kReadChunk);

  const auto start = Clock::now();
  auto last_output = start;
  auto next_tick = start + limits.tick;

  // Reads whatever is ready on the open pipes within `timeout`; closes pipes at their end.
  auto pump = [&](milliseconds timeout, bool watch_exit) {
    pollfd fds[3];
    int kinds[3];
    nfds_t n = 0;
    if (child.stdout_fd() >= 0) fds[n] = {child.stdout_fd(), POLLIN, 0}, kinds[n++] = 1;
    if (child.stderr_fd() >= 0) fds[n] = {child.stderr_fd(), POLLIN, 0}, kinds[n++] = 2;
    if (watch_exit && child.pid_fd() >= 0) fds[n] = {child.pid_fd(), POLLIN, 0}, kinds[n++] = 3;
    int ready = ::poll(n ? fds : nullptr, n, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (ready <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents || kinds[i] == 3) continue;
      ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        kinds[i] == 1 ? child.close_stdout() : child.close_stderr();
        continue;
      }
      last_output = Clock::now();
      if (limits.on_output) limits.on_output();
      if (kinds[i] == 1)
        keep(outcome.out, chunk.data(), static_cast<std::size_t>(got), limits.stdout_cap);
      else
        keep(outcome.err, chunk.data(), static_cast<std::size_t>(got), limits.stderr_cap);
    }
  };

  while (!child.try_reap()) {
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick += limits.tick;
      if (now - last_output >= limits.idle) {
        stop_process_tree(child, limits.grace);
        outcome.end = WatchOutcome::End::IdleStop;
        return outcome;
      }
      if (now - start >= limits.total) {
        stop_process_tree(child, limits.grace);
        outcome.end = WatchOutcome::End::TotalStop;
        return outcome;
      }
      continue;
    }
    auto wait = std::chrono::duration_cast<milliseconds>(next_tick - now) + milliseconds{1};
    if (child.pid_fd() < 0) wait = std::min(wait, kReapPoll);
    pump(wait, true);
  }

  // The child is gone; its descendants may still hold the pipes. Read on for a bounded time.
  auto drain_end = Clock::now() + limits.drain;
  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    auto now = Clock::now();
    if (now >= drain_end) {
      auto rest = tree_below(child.pid());
      signal_tree(child.pid(), rest, SIGKILL);
      child.close_stdout();
      child.close_stderr();
      outcome.drain_cut = true;
      break;
    }
    pump(std::chrono::duration_cast<milliseconds>(drain_end - now) + milliseconds{1}, false);
  }

  int st = child.wait_status();
  if (WIFSIGNALED(st)) {
    outcome.end = WatchOutcome::End::Signaled;
    outcome.signal = WTERMSIG(st);
  } else {
    outcome.end = WatchOutcome::End::Exited;
    outcome.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
  }
  return outcome;
}

int launch_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnRequest req;
  req.program = program;
  req.args = args;
  req.capture_output = false;
  req.new_session = true;
  auto started = spawn(req);
  if (!started.child) return started.error;
  started.child->detach();
  return 0;
}

}  // namespace platform
