#include "settings/locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "json/json.h"
#include "runtime/in_flight.h"
#include "settings/document.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int kConfigLockAttempts = 50;
constexpr auto kConfigLockRetry = std::chrono::milliseconds{40};
constexpr auto kConfigLockStale = std::chrono::seconds{31};
constexpr auto kPrefsLockWait = std::chrono::seconds{2};
constexpr const char* kPrefsLockWaitText = "2s";
constexpr auto kPrefsLockRetry = std::chrono::milliseconds{50};
constexpr auto kPrefsLockStale = std::chrono::seconds{30};

std::string system_error(int err) { return std::strerror(err); }

int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A lock we hold is recorded while it exists: an exit that cannot wait for its writer removes it.
int create_lock(const fs::path& path) {
  return runtime::create_in_flight(path, [&] { return create_exclusive(path); });
}

// {"pid":P,"at":T}; a failed write leaves the file empty, which the protocol allows.
void write_holder(int fd) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  std::string text =
      "{\"pid\":" + std::to_string(::getpid()) + ",\"at\":" + std::to_string(ms < 0 ? 0 : ms) + "}";
  (void)!::write(fd, text.data(), text.size());
}

struct Seen {
  dev_t dev;
  ino_t ino;
  timespec mtime;
};

bool same_file(const struct stat& st, const Seen& seen) {
  return st.st_dev == seen.dev && st.st_ino == seen.ino && st.st_mtim.tv_sec == seen.mtime.tv_sec &&
         st.st_mtim.tv_nsec == seen.mtime.tv_nsec;
}

std::optional<Seen> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Seen{st.st_dev, st.st_ino, st.st_mtim};
}

// Deletes `path` only while it is still the file that was looked at (same inode and modification
// time), so a lock created since then under the same name stays. Takers do this while holding the
// takeover file, and holders only for their own file, which keeps our writers from ever deleting
// each other's fresh locks.
bool remove_if_same(const fs::path& path, const Seen& seen) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !same_file(st, seen)) return false;
  return ::unlink(path.c_str()) == 0;
}

// The takeover file: only its creator may judge and delete a stale lock. One left behind by a
// crashed taker is cleared once it is itself stale by the lock's own rule.
class TakeoverTurn {
 public:
  TakeoverTurn(const fs::path& lock, bool (*stale)(const fs::path&, Seen*))
      : path_(lock.string() + ".takeover") {
    int fd = create_exclusive(path_);
    if (fd < 0) {
      Seen judged{};
      if (errno == EEXIST && stale(path_, &judged)) remove_if_same(path_, judged);
      return;
    }
    write_holder(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0) own_ = Seen{st.st_dev, st.st_ino, st.st_mtim};
    ::close(fd);
    held_ = true;
  }
  ~TakeoverTurn() {
    if (held_ && own_) remove_if_same(path_, *own_);
  }
  bool held() const { return held_; }

 private:
  fs::path path_;
  bool held_ = false;
  std::optional<Seen> own_;
};

Clock::time_point to_time_point(const timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{ts.tv_sec} +
                                                                       std::chrono::nanoseconds{ts.tv_nsec}));
}

bool process_gone(std::uint32_t pid) {
  // Process ids beyond the signed range, and 0, name no process that could hold a lock.
  if (pid == 0 || pid > 0x7FFFFFFFu) return true;
  if (static_cast<pid_t>(pid) == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<std::uint32_t> pid_in(std::string_view text) {
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("pid");
  if (it == v->end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The staleness rule of the preferences lock, remembering which file was judged. Age and holder
// are read from one open file, so both belong to the file that a takeover may then remove.
bool prefs_stale(const fs::path& path, Seen* judged) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  bool known = ::fstat(fd, &st) == 0;
  char buf[256];
  for (ssize_t n; known && text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!known) return false;
  if (judged) *judged = Seen{st.st_dev, st.st_ino, st.st_mtim};
  auto now = Clock::now();
  auto mtime = to_time_point(st.st_mtim);
  if (mtime <= now && now - mtime > kPrefsLockStale) return true;
  auto pid = pid_in(text);
  return pid && *pid != static_cast<std::uint32_t>(::getpid()) && process_gone(*pid);
}

// The config lock's rule: 31 whole seconds old or more (a time in the future is never stale).
bool config_stale(const fs::path& path, Seen* judged) {
  auto seen = look(path);
  if (!seen) return false;
  if (judged) *judged = *seen;
  auto now = Clock::now();
  auto mtime = to_time_point(seen->mtime);
  return mtime <= now && std::chrono::duration_cast<std::chrono::seconds>(now - mtime) >= kConfigLockStale;
}

}  // namespace

FileLock::FileLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  struct stat st {};
  bool known = ::fstat(fd_, &st) == 0;
  ::close(fd_);
  // Only our own file goes: after a takeover the name belongs to the new holder.
  if (known) remove_if_same(path_, Seen{st.st_dev, st.st_ino, st.st_mtim});
  runtime::forget_in_flight(path_);
}

runtime::Result<ConfigLock> acquire_config_lock(const fs::path& lock_path,
                                                const std::function<void(std::chrono::milliseconds)>& pause) {
  int attempts = 0;
  while (true) {
    if (attempts >= kConfigLockAttempts) return runtime::fail("config lock is held by another process");
    int fd = create_lock(lock_path);
    if (fd >= 0) return ConfigLock(fd, lock_path);
    if (errno != EEXIST)
      return runtime::fail("failed to open config lock " + lock_path.string() + ": " + system_error(errno));
    ++attempts;
    if (config_stale(lock_path, nullptr)) {
      TakeoverTurn turn(lock_path, config_stale);
      Seen judged{};
      // Judged again inside the turn: another taker may have replaced it with a fresh lock.
      if (turn.held() && config_stale(lock_path, &judged) && remove_if_same(lock_path, judged)) continue;
    }
    if (pause)
      pause(kConfigLockRetry);
    else
      std::this_thread::sleep_for(kConfigLockRetry);
  }
}

fs::path prefs_lock_path(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") name = "prefs";
  return target.parent_path() / ("." + name + ".lock");
}

runtime::Result<PrefsLock> acquire_prefs_lock(const fs::path& target) {
  std::error_code ec;
  if (auto parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return runtime::fail("cannot create the folder " + parent.string() + ": " + ec.message());
  }
  fs::path lock = prefs_lock_path(target);
  auto deadline = Clock::now() + kPrefsLockWait;
  while (true) {
    int fd = create_lock(lock);
    if (fd >= 0) {
      write_holder(fd);
      return PrefsLock(fd, lock);
    }
    if (errno != EEXIST)
      return runtime::fail("cannot create the lock file " + lock.string() + ": " + system_error(errno));
    if (prefs_stale(lock, nullptr)) {
      TakeoverTurn turn(lock, prefs_stale);
      Seen judged{};
      if (turn.held() && prefs_stale(lock, &judged) && remove_if_same(lock, judged)) continue;
    }
    if (Clock::now() >= deadline)
      return runtime::fail("could not lock " + lock.string() + " within " + kPrefsLockWaitText +
                           "; another process is writing these preferences, so nothing was changed");
    std::this_thread::sleep_for(kPrefsLockRetry);
  }
}

std::optional<std::uint32_t> read_lock_pid(const fs::path& lock_path) {
  auto text = json::read_file(lock_path);
  if (!text) return std::nullopt;
  return pid_in(*text);
}

bool prefs_lock_is_stale(const fs::path& lock_path) { return prefs_stale(lock_path, nullptr); }

}  // namespace settings
