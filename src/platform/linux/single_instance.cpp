#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "json/json.h"

namespace platform {
namespace {

constexpr auto kHandOverDeadline = std::chrono::seconds{5};
constexpr auto kRetryPause = std::chrono::milliseconds{50};
constexpr int kIoTimeoutMs = 3000;
constexpr char kAck[] = "ok";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.release();
    }
    return *this;
  }
  int release() { return std::exchange(fd, -1); }
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The user of the process at the other end of a connected socket.
std::optional<uid_t> peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool peer_is_us(int fd) { return peer_user(fd) == ::getuid(); }

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, kIoTimeoutMs);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false when it sends more than `cap` or stalls.
bool read_all(int fd, std::string& out, std::size_t cap) {
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > cap) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string activation_id(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  auto id = it->get<std::string>();
  return id.size() <= kActivationIdCap ? id : std::string();
}

nlohmann::json activation_members(const InstanceMessage& message) {
  nlohmann::json doc = nlohmann::json::object();
  if (!message.startup_id.empty() && message.startup_id.size() <= kActivationIdCap)
    doc["startupId"] = message.startup_id;
  if (!message.activation_token.empty() && message.activation_token.size() <= kActivationIdCap)
    doc["activationToken"] = message.activation_token;
  return doc;
}

std::optional<InstanceMessage> parse_message(const std::string& text) {
  auto v = json::parse_lenient(text).value_or(nullptr);
  if (!v.is_object() || !v.contains("cwd") || !v["cwd"].is_string() || !v.contains("args") ||
      !v["args"].is_array())
    return std::nullopt;
  InstanceMessage m;
  m.cwd = v["cwd"].get<std::string>();
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  // Optional: a start of an older build sends neither, and a broken one costs only the focus.
  m.startup_id = activation_id(v, "startupId");
  m.activation_token = activation_id(v, "activationToken");
  return m;
}

// What one attempt to hand the message over found.
struct HandOver {
  bool delivered = false;
  std::optional<uid_t> other_user;  // the instance listening there is this other user's
};

// One attempt to hand the message to the running instance.
HandOver hand_over(const std::filesystem::path& socket_path, const InstanceMessage& message) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return {};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return {};
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Only our own user's instance gets our arguments.
  const auto peer = peer_user(fd.fd);
  if (!peer) return {};
  if (*peer != ::getuid()) return {false, peer};
  const auto activation = activation_members(message);
  nlohmann::json doc = activation;
  doc["cwd"] = message.cwd;
  doc["args"] = message.args;
  // Arguments that are not UTF-8 go over with replacement characters.
  std::string text = json::compact(doc);
  if (text.size() > kInstanceMessageCap) {
    // Too long to hand over whole: still bring the popover up, with the focus.
    doc = activation;
    doc["cwd"] = "";
    doc["args"] = nlohmann::json::array();
    text = json::compact(doc);
  }
  if (!write_all(fd.fd, text)) return {};
  ::shutdown(fd.fd, SHUT_WR);
  std::string ack;
  read_all(fd.fd, ack, sizeof kAck);
  return {true};
}

// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// The locks the kernel lists for one file.
struct LocksOnFile {
  bool held = false;    // a process holds a lock of any kind on it
  pid_t flock_pid = 0;  // the process holding a flock on it; 0 when none does or it is not known
};

// The locks held (flock, POSIX or open file description) on the file with this device and inode.
// The kernel lists every held lock in /proc/locks, whoever's it is, so this answers also for a
// file we cannot open. None when the list cannot be read.
std::optional<LocksOnFile> locks_on(dev_t dev, ino_t ino) {
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  LocksOnFile found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, field, before;
    fields >> number >> kind;
    if (kind == "->") continue;  // a process waiting for the lock, not holding it
    while (fields >> field) {
      // The file as major:minor:inode, the device numbers in hexadecimal, after the holder's pid.
      unsigned major_no = 0, minor_no = 0;
      unsigned long long inode = 0;
      char rest = 0;
      if (std::sscanf(field.c_str(), "%x:%x:%llu%c", &major_no, &minor_no, &inode, &rest) != 3) {
        before = field;
        continue;
      }
      if (major_no == major(dev) && minor_no == minor(dev) && inode == ino) {
        found.held = true;
        // A pid of another namespace shows as 0, an open file description's lock as -1.
        if (long pid = std::strtol(before.c_str(), nullptr, 10); kind == "FLOCK" && pid > 0)
          found.flock_pid = static_cast<pid_t>(pid);
      }
      break;
    }
  }
  if (in.bad()) return std::nullopt;
  return found;
}

// The user a process runs as; none once it has ended.
std::optional<uid_t> user_of_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

// The other user whose process holds the flock on the open file `fd`; none when the holder is
// ours or cannot be told.
std::optional<uid_t> lock_holder_of_another_user(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto locks = locks_on(st.st_dev, st.st_ino);
  if (!locks || !locks->flock_pid) return std::nullopt;
  const auto user = user_of_process(locks->flock_pid);
  // The holder may have ended and its pid gone to another process meanwhile: the lock must
  // still be that pid's once its user is known.
  const auto again = locks_on(st.st_dev, st.st_ino);
  if (!user || *user == ::getuid() || !again || again->flock_pid != locks->flock_pid) return std::nullopt;
  return user;
}

// What stood in the way of opening the lock file.
struct InTheWay {
  bool removed = false;          // the open is worth trying again
  std::optional<uid_t> held_by;  // a live instance of this other user holds it
};

// Removes a lock file another user left in our own folder (a `sudo -E` run leaves root's, 0600,
// which we cannot open), unless a process still holds it: that run is still going. `removed`
// when the open is worth trying again: the file went, or another start of ours replaced it
// first. The folder's own flock keeps two starts from each deciding on the old file and one
// removing the new file the other made.
InTheWay remove_foreign_lock(const std::filesystem::path& folder, const std::filesystem::path& lock_path) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || st.st_uid != ::getuid()) return {};
  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  while (::flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(kRetryPause);
  }
  const std::string name = lock_path.filename().string();
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {errno == ENOENT};
  if (st.st_uid == ::getuid()) return {true};
  // A link is never locked itself; it goes as before.
  if (S_ISREG(st.st_mode)) {
    const auto locks = locks_on(st.st_dev, st.st_ino);
    if (!locks) return {};  // cannot tell: keep it, and the start says why it cannot go on
    if (locks->held) return {false, st.st_uid};
  }
  return {::unlinkat(dir.fd, name.c_str(), 0) == 0};
}

struct LockFile {
  Fd fd;
  std::optional<uid_t> held_by;
};

// The lock file, opened for locking; when another user's file is in the way, a new one of ours
// unless their instance still holds it (`held_by`). When neither, errno says why the first open
// failed.
LockFile open_lock(const std::filesystem::path& folder, const std::filesystem::path& lock_path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  Fd lock(::open(lock_path.c_str(), kFlags, 0600));
  if (lock.fd >= 0) return {std::move(lock)};
  const int err = errno;
  const auto in_the_way = remove_foreign_lock(folder, lock_path);
  if (in_the_way.held_by) return {Fd(), in_the_way.held_by};
  if (in_the_way.removed) {
    Fd again(::open(lock_path.c_str(), kFlags, 0600));
    if (again.fd >= 0) return {std::move(again)};
  }
  errno = err;
  return {Fd(), std::nullopt};
}

}  // namespace

InstanceHold::InstanceHold(int lock_fd, int socket_fd, std::filesystem::path lock_path,
                           std::filesystem::path socket_path)
    : lock_fd_(lock_fd),
      socket_fd_(socket_fd),
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)) {
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) socket_file_ = {st.st_dev, st.st_ino};
}

InstanceHold::~InstanceHold() {
  stopping_ = true;
  ::shutdown(socket_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(socket_fd_);
  // Each file goes only while it is still ours: another user's start in their own folder may have
  // replaced both (this run being their `sudo -E` one), and theirs must stay.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == socket_file_)
    ::unlink(socket_path_.c_str());
  // Removed while still held, so a run under another user leaves nothing in the way; a start that
  // opened it meanwhile sees it gone once it gets the lock, and tries again.
  if (names_open_file(lock_path_, lock_fd_)) ::unlink(lock_path_.c_str());
  ::close(lock_fd_);
}

void InstanceHold::listen(std::function<void(InstanceMessage)> handler) {
  if (thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
}

void InstanceHold::serve() {
  pthread_setname_np(pthread_self(), "tallyfox-inst");
  while (!stopping_) {
    int c = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    Fd conn(c);
    if (!peer_is_us(conn.fd)) continue;
    std::string text;
    if (!read_all(conn.fd, text, kInstanceMessageCap)) continue;
    auto message = parse_message(text);
    if (!message) continue;
    write_all(conn.fd, kAck);
    ::close(conn.release());
    try {
      if (handler_) handler_(std::move(*message));
    } catch (...) {
      // A failing action must not end the facility.
    }
  }
}

runtime::Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const std::string& name,
                                              const InstanceMessage& message) {
  const auto lock_path = folder / (name + ".lock");
  const auto socket_path = folder / (name + ".sock");
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return runtime::fail("the instance socket path is too long");

  LockFile lock = open_lock(folder, lock_path);
  if (lock.held_by) return InstanceClaim{nullptr, lock.held_by};
  if (lock.fd.fd < 0) return runtime::fail(errno_text("cannot open the instance lock"));

  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  for (;;) {
    if (::flock(lock.fd.fd, LOCK_EX | LOCK_NB) == 0) {
      // An ending instance removes its file, and the user may too: a lock on a file no longer
      // at the path would let the next start take another, so it counts only while it is there.
      if (names_open_file(lock_path, lock.fd.fd)) break;
      if (std::chrono::steady_clock::now() > deadline)
        return runtime::fail("cannot take the instance lock: its file keeps being replaced");
      lock = open_lock(folder, lock_path);
      if (lock.held_by) return InstanceClaim{nullptr, lock.held_by};
      if (lock.fd.fd < 0) return runtime::fail(errno_text("cannot open the instance lock"));
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return runtime::fail(errno_text("cannot take the instance lock"));
    const auto handed = hand_over(socket_path, message);
    if (handed.delivered) return InstanceClaim{};
    // Another user's instance takes nothing from us, however long we wait: say so at once. Only a
    // live one counts (the listener on the socket, the lock's holder), never a socket file left
    // behind, whoever's it is.
    if (auto other = handed.other_user ? handed.other_user : lock_holder_of_another_user(lock.fd.fd))
      return InstanceClaim{nullptr, other};
    // The running instance may still be setting up its socket.
    if (std::chrono::steady_clock::now() > deadline) return InstanceClaim{};
    std::this_thread::sleep_for(kRetryPause);
  }

  // We hold the lock, so any socket file left here belongs to an instance that has ended (ours,
  // or another user's in our folder whose lock no process held, which we may remove).
  ::unlink(socket_path.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return runtime::fail(errno_text("cannot create the instance socket"));
  mode_t old = ::umask(0177);
  int rc = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return runtime::fail(errno_text("cannot bind the instance socket"));
  if (::listen(sock.fd, 16) != 0) return runtime::fail(errno_text("cannot listen on the instance socket"));
  return InstanceClaim{
      std::make_unique<InstanceHold>(lock.fd.release(), sock.release(), lock_path, socket_path)};
}

bool hand_over_to_running(const std::filesystem::path& folder, const std::string& name,
                          const InstanceMessage& message) {
  Fd lock(::open((folder / (name + ".lock")).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  for (;;) {
    // A lock we could take is one no instance holds; ours goes with the descriptor.
    if (::flock(lock.fd, LOCK_SH | LOCK_NB) == 0) return false;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto handed = hand_over(folder / (name + ".sock"), message);
    if (handed.delivered) return true;
    if (handed.other_user || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace platform
