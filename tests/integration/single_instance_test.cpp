// The single-instance facility in one process: a second claim hands its message over; an
// oversized hand-over is dropped; a released hold lets the next claim become the first. What
// another user's run left in our own folder does not stop a claim, and starts racing over it
// still make one instance, while another user's instance still running there is left alone.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/as_user.h"
#include "support/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

using namespace testsupport;

TEST(SingleInstance, HandsOverAndReleases) {
  TempDir dir;
  auto first = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->hold);
  std::mutex m;
  std::vector<platform::InstanceMessage> got;
  first->hold->listen([&](platform::InstanceMessage msg) {
    std::lock_guard g(m);
    got.push_back(std::move(msg));
  });

  auto second = platform::claim_instance(dir.path(), "app", {"/home", {"prog", "--reload-settings", "ü"}});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->hold || second->held_by);  // handed over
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
  EXPECT_FALSE(third->hold || third->held_by);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[1].args, std::vector<std::string>{"prog"});

  first->hold.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
  auto next = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->hold);
}

// The launcher's startup id and activation token go over beside the arguments, also when the
// arguments are too long to go over; a message without them (an older start) still counts.
TEST(SingleInstance, PassesTheLaunchersActivation) {
  TempDir dir;
  auto first = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(first && first->hold);
  std::mutex m;
  std::vector<platform::InstanceMessage> got;
  first->hold->listen([&](platform::InstanceMessage msg) {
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
    EXPECT_FALSE(second->hold || second->held_by);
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

namespace {

namespace fs = std::filesystem;

// "uid mode" of the entry at `path`, without following a link; "none" when there is none.
std::string owner_and_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::to_string(st.st_uid) + " " + mode;
}

std::string names_in(const fs::path& folder) {
  std::string out;
  for (const auto& e : fs::directory_iterator(folder))
    out += (out.empty() ? "" : ",") + e.path().filename().string();
  return out.empty() ? "nothing" : out;
}

// A socket file bound by root and left behind, as a run that ended leaves it when killed.
void leave_root_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  (void)::chmod(path.c_str(), 0600);
}

// An instance folder the ordinary user can reach, of the ordinary user's unless said otherwise.
struct InstanceFolder {
  TempDir top{"instance"};
  fs::path folder = top.path() / "run";
  explicit InstanceFolder(uid_t owner = kNobody, mode_t mode = 0700) {
    (void)::chmod(top.path().c_str(), 0755);
    fs::create_directory(folder);
    (void)::chown(folder.c_str(), owner, owner);
    (void)::chmod(folder.c_str(), mode);
  }
};

}  // namespace

// The ordinary user's claim over what root left: in the user's own folder root's lock (0600,
// which the user cannot open) and socket are replaced, and the released hold leaves nothing; in
// a folder that is not theirs, or over a lock of their own that a run of theirs may hold, the
// claim fails with the reason and removes nothing.
TEST(SingleInstance, ReplacesWhatAnotherUserLeftInOurFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root (CI runs the tests as root)";
  struct Case {
    const char* what;
    uid_t folder_owner;
    mode_t folder_mode;
    std::function<void(const fs::path& lock)> leave;
    std::string answer;  // of the claim, with the owner and mode of the lock and the socket
    std::string left;    // the lock's owner and mode, or the folder's names, after the release
  };
  const std::string first = "first; lock 65534 0600; socket 65534 0600";
  const Case cases[] = {
      {"root's lock and socket in the user's folder", kNobody, 0700,
       [](const fs::path& lock) {
         write_text(lock, "");
         keep_to_root(lock);
         leave_root_socket(lock.parent_path() / "app.sock");
       },
       first, "nothing"},
      {"root's link in place of the lock", kNobody, 0700,
       [](const fs::path& lock) {
         fs::create_symlink(lock.parent_path().parent_path() / "elsewhere", lock);
         (void)::lchown(lock.c_str(), 0, 0);
       },
       first, "nothing"},
      {"root's lock in a shared folder of root's", 0, 0777,
       [](const fs::path& lock) {
         write_text(lock, "");
         keep_to_root(lock);
       },
       "error: cannot open the instance lock: Permission denied", "0 0600"},
      {"the user's own lock that the user cannot open", kNobody, 0700,
       [](const fs::path& lock) {
         write_text(lock, "");
         (void)::chown(lock.c_str(), kNobody, kNobody);
         (void)::chmod(lock.c_str(), 0400);
       },
       "error: cannot open the instance lock: Permission denied", "65534 0400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceFolder f(c.folder_owner, c.folder_mode);
    const fs::path lock = f.folder / "app.lock";
    c.leave(lock);
    auto answer = as_nobody([&] {
      auto hold = platform::claim_instance(f.folder, "app", {"/", {"prog"}});
      if (!hold) return "error: " + hold.error();
      if (!hold->hold) return std::string("handed over");
      return "first; lock " + owner_and_mode(lock) + "; socket " + owner_and_mode(f.folder / "app.sock");
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(c.answer == first ? names_in(f.folder) : owner_and_mode(lock), c.left);
  }
}

// Root's copy still running in the user's folder (a `sudo -E` start): whatever kind of lock it
// holds on its file, the user's claim names root and leaves its lock and socket in place, so root
// can still reach and quit it; once it has let go, the files are replaced as any left behind. A
// lock held on some other file does not count.
TEST(SingleInstance, LeavesAnotherUsersRunningInstanceInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root (CI runs the tests as root)";
  auto record_lock = [](int fd, int command) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &whole) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool(int fd)> take;
    bool on_the_lock;  // else on a file beside it
    std::string answer;
  };
  const std::string held = "held by 0; lock 0 0600; socket 0 0600";
  const std::string first = "first; lock 65534 0600; socket 65534 0600";
  const Case cases[] = {
      {"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, true, held},
      {"a record lock", [&](int fd) { return record_lock(fd, F_SETLK); }, true, held},
      {"an open file description lock", [&](int fd) { return record_lock(fd, F_OFD_SETLK); }, true, held},
      {"flock on another file", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, false, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceFolder f;
    const fs::path lock = f.folder / "app.lock";
    write_text(lock, "");
    keep_to_root(lock);
    leave_root_socket(f.folder / "app.sock");
    const fs::path other = f.folder / "other";
    write_text(other, "");
    keep_to_root(other);
    int holder = ::open((c.on_the_lock ? lock : other).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(c.take(holder));
    auto claim = [&] {
      return as_nobody([&] {
               auto answer = platform::claim_instance(f.folder, "app", {"/", {"prog"}});
               if (!answer) return "error: " + answer.error();
               const std::string files =
                   "; lock " + owner_and_mode(lock) + "; socket " + owner_and_mode(f.folder / "app.sock");
               if (answer->held_by) return "held by " + std::to_string(*answer->held_by) + files;
               return (answer->hold ? std::string("first") : std::string("handed over")) + files;
             })
          .value_or("");
    };
    EXPECT_EQ(claim(), c.answer);
    ::close(holder);
    EXPECT_EQ(claim(), first) << "once the holder has let go";
  }
}

namespace {

// Binds `path` and listens on it, as an instance does; the socket's descriptor.
int listen_at(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    return -1;
  (void)::chmod(path.c_str(), 0600);
  return fd;
}

// The ordinary user's running instance in `folder`, as a claim meets it: a process of theirs
// holding the flock on app.lock and, once `listening`, on app.sock. `handed_on`: the process that
// took the lock has ended and left it to its child, as one that puts itself in the background
// does, so the pid the kernel lists for the lock names no live process. It ends when destroyed.
class UsersInstance {
 public:
  UsersInstance(const fs::path& folder, bool listening, bool handed_on) {
    int ready[2], stay[2];
    if (::pipe(ready) != 0 || ::pipe(stay) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(stay[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(1);
      const int lock = ::open((folder / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
      if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      const int sock = listening ? listen_at(folder / "app.sock") : -1;
      if (listening && sock < 0) ::_exit(1);
      if (handed_on && ::fork() != 0) ::_exit(0);
      [[maybe_unused]] auto n = ::write(ready[1], "1", 1);
      // As an instance does, it answers a caller of another user's by hanging up.
      pollfd waits[2] = {{stay[0], POLLIN, 0}, {sock, POLLIN, 0}};
      while (!(waits[0].revents & (POLLIN | POLLHUP))) {
        if (::poll(waits, 2, -1) > 0 && (waits[1].revents & POLLIN))
          ::close(::accept(sock, nullptr, nullptr));
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stay[0]);
    ready_ = ready[0];
    stay_ = stay[1];
    char byte = 0;
    while (::read(ready_, &byte, 1) < 0 && errno == EINTR) {
    }
    ok_ = byte == '1';
    // A lock taker that hands on is gone before any claim looks.
    if (handed_on)
      reap(pid);
    else
      pid_ = pid;
  }
  ~UsersInstance() {
    ::close(stay_);
    // The holder is gone once the last end of `ready` closes.
    char byte;
    while (::read(ready_, &byte, 1) != 0 && errno == EINTR) {
    }
    ::close(ready_);
    if (pid_ > 0) reap(pid_);
  }
  bool ok() const { return ok_; }

 private:
  static void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  int ready_ = -1;
  int stay_ = -1;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// "held by <uid>", "first" or "handed over", as a claim in `folder` answers.
std::string claim_in(const fs::path& folder) {
  auto answer = platform::claim_instance(folder, "app", {"/", {"prog"}});
  if (!answer) return "error: " + answer.error();
  if (answer->held_by) return "held by " + std::to_string(*answer->held_by);
  return answer->hold ? "first" : "handed over";
}

}  // namespace

// Another user's instance on a lock file this user can open (root's start with the user's
// runtime folder, or the user's start beside root's copy on the user's own file) takes no
// hand-over, however long a start waits: the claim names that user at once, told by the live
// process holding the lock or listening on the socket. A socket file alone, with our own
// instance still setting up, tells nothing: that claim waits for it and ends as handed over.
TEST(SingleInstance, NamesAnotherUsersInstanceOnALockWeCanOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root (CI runs the tests as root)";
  const std::string users = "held by " + std::to_string(kNobody);
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& folder)> claim;
    std::string answer;
  };
  const Case cases[] = {
      {"the user's start beside root's instance on the user's lock file, its socket root's",
       [](const fs::path& folder) {
         const fs::path lock = folder / "app.lock";
         write_text(lock, "");
         (void)::chown(lock.c_str(), kNobody, kNobody);
         const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
         const int sock = listen_at(folder / "app.sock");
         if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0 || sock < 0)
           return std::string("no root's instance");
         auto answer = as_nobody([&] { return claim_in(folder); }).value_or("");
         ::close(sock);
         ::close(held);
         return answer;
       },
       "held by 0"},
      {"root's start beside the user's listening instance",
       [](const fs::path& folder) {
         UsersInstance theirs(folder, true, false);
         return theirs.ok() ? claim_in(folder) : "no instance of the user's";
       },
       users},
      {"root's start beside the user's instance before it listens",
       [](const fs::path& folder) {
         UsersInstance theirs(folder, false, false);
         return theirs.ok() ? claim_in(folder) : "no instance of the user's";
       },
       users},
      {"root's start beside the user's listening instance whose lock's taker has ended",
       [](const fs::path& folder) {
         UsersInstance theirs(folder, true, true);
         return theirs.ok() ? claim_in(folder) : "no instance of the user's";
       },
       users},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceFolder f;
    EXPECT_EQ(c.claim(f.folder), c.answer);
  }
  // Our own instance holds the lock and has not bound its socket yet; a socket file of the user's
  // is still there from before.
  InstanceFolder f;
  const int ours = ::open((f.folder / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(ours, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(as_nobody([&] { return listen_at(f.folder / "app.sock") >= 0 ? "left" : "not bound"; }), "left");
  ASSERT_EQ(owner_and_mode(f.folder / "app.sock"), std::to_string(kNobody) + " 0600");
  EXPECT_EQ(claim_in(f.folder), "handed over");
  ::close(ours);
}

// Starts of the ordinary user's racing over root's lock: each time exactly one becomes the
// instance, and the others hand over to it.
TEST(SingleInstance, RacingStartsOverAnotherUsersLockMakeOneInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root (CI runs the tests as root)";
  constexpr int kRounds = 20;
  constexpr int kStarts = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    InstanceFolder f;
    const fs::path lock = f.folder / "app.lock";
    write_text(lock, "");
    keep_to_root(lock);
    // `go` lets them all claim at once; `done` carries each one's outcome; `release` ends them.
    int go[2], done[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kStarts; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        ::close(release[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
          ::_exit(3);
        char c;
        (void)::read(go[0], &c, 1);
        auto hold = platform::claim_instance(f.folder, "app", {"/", {"prog"}});
        char outcome = !hold ? 'e' : hold->hold ? 'F' : 'h';
        if (hold && hold->hold) hold->hold->listen([](platform::InstanceMessage) {});
        if (::write(done[1], &outcome, 1) != 1) ::_exit(4);
        (void)::read(release[0], &c, 1);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[1]);
    ::close(release[0]);
    ::close(go[1]);
    std::string outcomes;
    char buf[kStarts];
    ssize_t n;
    while ((n = ::read(done[0], buf, sizeof buf)) > 0) {
      outcomes.append(buf, static_cast<size_t>(n));
      if (outcomes.size() == kStarts) break;
    }
    ::close(release[1]);
    ::close(done[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::sort(outcomes.begin(), outcomes.end());
    ASSERT_EQ(outcomes, "F" + std::string(kStarts - 1, 'h'));
  }
}

// The window where two starts could each decide on root's file and one remove the file the other
// just made is too short to hit by chance: here it is held open, as a start in the middle of its
// replacement holds it (with the folder's own lock).
TEST(SingleInstance, AReplacementWaitsForTheOneUnderWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root (CI runs the tests as root)";
  InstanceFolder f;
  const fs::path lock = f.folder / "app.lock";
  write_text(lock, "");
  keep_to_root(lock);
  auto claim = [&] {
    return as_nobody([&] {
      auto hold = platform::claim_instance(f.folder, "app", {"/", {"prog"}});
      return !hold        ? "error: " + hold.error()
             : hold->hold ? std::string("first")
                          : std::string("handed over");
    });
  };
  int under_way = ::open(f.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(under_way, LOCK_EX), 0);
  // It gives up in the end rather than remove what the other may have made meanwhile.
  EXPECT_EQ(claim().value_or(""), "error: cannot open the instance lock: Permission denied");
  EXPECT_EQ(owner_and_mode(lock), "0 0600");
  ::close(under_way);
  EXPECT_EQ(claim().value_or(""), "first");
}

// An ending instance removes its lock file while it still holds it. A start that opened the file
// before and gets the lock after must not count a lock on a file no longer there: it takes the
// one at the path, so a start after it still finds an instance to hand over to.
TEST(SingleInstance, AStartThatLocksARemovedFileTakesTheOneThere) {
  TempDir dir;
  const fs::path lock = dir.path() / "app.lock";
  auto first = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(first && first->hold);
  // Without the socket the next start cannot hand over: it keeps the file open and waits.
  fs::remove(dir.path() / "app.sock");
  auto opened = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == lock) ++n;
    }
    return n;
  };
  std::optional<runtime::Result<platform::InstanceClaim>> second;
  std::thread start([&] { second = platform::claim_instance(dir.path(), "app", {"/", {"prog"}}); });
  const bool waiting = wait_until([&] { return opened() == 2; });
  first->hold.reset();
  start.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(second && *second && (*second)->hold);
  (*second)->hold->listen([](platform::InstanceMessage) {});
  auto third = platform::claim_instance(dir.path(), "app", {"/", {"prog"}});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->hold) << "a second instance beside the first";
}
