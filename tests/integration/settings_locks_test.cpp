// The lock files between real processes: a live holder makes a writer give up after its wait, a
// dead or old holder is taken over, and two processes writing at once lose nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "settings/locks.h"
#include "settings/prefs.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using settings::Value;
using testsupport::TempHome;
using testsupport::write_text;

// A child process that runs `work` and exits with 0 when it returns true.
pid_t spawn(const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes a lock, says so through a pipe and holds it until told to let go.
struct Holder {
  pid_t pid = -1;
  int ready[2]{-1, -1};
  int release[2]{-1, -1};

  template <class Acquire>
  explicit Holder(Acquire acquire) {
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      {
        auto held = acquire();
        char c = held.ok() ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
      }  // released before _exit, which runs no destructors
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
  }
  ~Holder() {
    char c = 'x';
    (void)!::write(release[1], &c, 1);
    wait_exit(pid);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LocksAcrossProcesses, LiveConfigHolderMakesAWriteFailAfterTheWait) {
  TempHome home;
  fs::create_directories(home.config_dir());
  Holder holder([&] { return settings::acquire_config_lock(home.config_dir() / ".config.lock"); });
  auto start = std::chrono::steady_clock::now();
  auto result = settings::set_cursor_sync_config(false);
  double waited = seconds_since(start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "config lock is held by another process");
  EXPECT_GE(waited, 1.9);
  std::printf("config lock gave up after %.2f s\n", waited);
  EXPECT_FALSE(fs::exists(home.config_dir() / "config.json"));
}

TEST(LocksAcrossProcesses, LivePrefsHolderMakesAPatchFailAfterTheWait) {
  TempHome home;
  auto target = settings::windows_settings_path();
  write_text(target, R"({"theme":"light"})");
  Holder holder([&] { return settings::acquire_prefs_lock(target); });
  auto lock = settings::prefs_lock_path(target);
  auto start = std::chrono::steady_clock::now();
  auto result = settings::patch_windows_settings(Value{{"theme", "dark"}});
  double waited = seconds_since(start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "could not lock " + lock.string() +
                " within 2s; another process is writing these preferences, so nothing was changed");
  EXPECT_GE(waited, 1.9);
  std::printf("prefs lock gave up after %.2f s\n", waited);
  EXPECT_EQ(settings::read_windows_settings(), (Value{{"theme", "light"}}));
}

TEST(LocksAcrossProcesses, StaleLocksAreTakenOver) {
  TempHome home;
  pid_t gone = spawn([] { return true; });
  wait_exit(gone);  // reaped: its pid names no process now

  // Prefs lock: fresh, but naming a process that has ended.
  auto target = settings::windows_settings_path();
  auto lock = settings::prefs_lock_path(target);
  write_text(lock, "{\"pid\":" + std::to_string(gone) + ",\"at\":0}");
  EXPECT_TRUE(settings::prefs_lock_is_stale(lock));
  ASSERT_TRUE(settings::patch_windows_settings(Value{{"theme", "dark"}}).ok());
  EXPECT_FALSE(fs::exists(lock));

  // Prefs lock: a live process (init) that has held it for longer than 30 s.
  write_text(lock, R"({"pid":1,"at":0})");
  EXPECT_FALSE(settings::prefs_lock_is_stale(lock));
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds{31});
  ASSERT_TRUE(settings::patch_windows_settings(Value{{"metric", "cost"}}).ok());

  // Config lock: 31 s old.
  auto config_lock = home.config_dir() / ".config.lock";
  write_text(config_lock, "{\"pid\":" + std::to_string(gone) + "}");
  fs::last_write_time(config_lock, fs::file_time_type::clock::now() - std::chrono::seconds{31});
  ASSERT_TRUE(settings::set_cursor_sync_config(false).ok());
  EXPECT_FALSE(fs::exists(config_lock));
}

TEST(LocksAcrossProcesses, TwoProcessesPatchingAtOnceLoseNothing) {
  TempHome home;
  constexpr int kEach = 100;
  auto writer = [](const std::string& who, bool config) {
    return [who, config] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = who + std::to_string(i);
        // Waiting out the lock's time limit is a refusal, not a loss: on a busy machine the other
        // writer may hold the lock that long, so a refused write is sent again.
        for (int attempt = 0;; ++attempt) {
          auto r = config ? settings::edit_config([&](Value& doc) { doc[key] = i; })
                          : settings::patch_windows_settings(Value{{key, i}});
          if (r.ok()) break;
          bool timed_out = r.error().find("could not lock") != std::string::npos ||
                           r.error() == "config lock is held by another process";
          if (!timed_out || attempt == 20) return false;
        }
      }
      return true;
    };
  };
  for (bool config : {false, true}) {
    SCOPED_TRACE(config ? "config.json" : "windows-settings.json");
    pid_t a = spawn(writer("a", config));
    pid_t b = spawn(writer("b", config));
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    Value doc = config ? settings::read_config_lenient() : settings::read_windows_settings();
    EXPECT_EQ(doc.size(), 2u * kEach);
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(doc["a" + std::to_string(i)], i);
      EXPECT_EQ(doc["b" + std::to_string(i)], i);
    }
  }
  EXPECT_FALSE(fs::exists(home.config_dir() / ".config.lock"));
  EXPECT_FALSE(fs::exists(settings::prefs_lock_path(settings::windows_settings_path())));
}

// Several processes find the same abandoned lock at once. Deleting it by name would let a late
// taker delete the lock that an early one had just created, and two would write together.
TEST(LocksAcrossProcesses, RacingTakersOfOneStaleLockNeverHoldItTogether) {
  TempHome home;
  fs::create_directories(home.config_dir());
  auto lock = home.config_dir() / ".config.lock";
  auto inside = home.config_dir() / "inside";
  constexpr int kRounds = 15, kTakers = 6;
  int overlaps = 0;
  for (int round = 0; round < kRounds; ++round) {
    write_text(lock, "");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds{40});
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.push_back(::fork());
      if (takers.back() == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        int code = 0;
        {
          auto held = settings::acquire_config_lock(lock);
          if (!held.ok()) {
            std::fprintf(stderr, "taker: %s\n", held.error().c_str());
            ::_exit(1);
          }
          int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
          if (fd < 0) {
            code = 2;  // someone else is inside too
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            ::close(fd);
            ::unlink(inside.c_str());
          }
        }  // released here: _exit runs no destructors
        ::_exit(code);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file releases every taker at once
    for (pid_t p : takers) {
      int code = wait_exit(p);
      EXPECT_NE(code, 1);
      if (code == 2) ++overlaps;
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
