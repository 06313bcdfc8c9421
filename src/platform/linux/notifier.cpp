#include "platform/notifier.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <libnotify/notify.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"
#include "runtime/pool.h"

namespace platform {
namespace {

constexpr const char* kAppName = "TallyFox Menubar";
constexpr const char* kIcon = "tallyfox-menubar";
constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
// How long one bus may take to show root's notice. A bus that takes the connection and never
// answers would hold root's refused start for good, and the user's own bus is tried after it.
constexpr auto kBusTryBound = std::chrono::seconds{5};

// Whether `path` itself (not a link to it) is of the type `type` and belongs to `uid`.
bool of_user(const std::filesystem::path& path, uid_t uid, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// Whether GLib would answer `address` by starting a bus of its own, one that outlives us.
bool starts_a_bus(std::string_view address) {
  for (std::size_t at = 0; at <= address.size();) {
    const auto end = std::min(address.find(';', at), address.size());
    if (address.substr(at, end - at).starts_with("autolaunch:")) return true;
    at = end + 1;
  }
  return false;
}

// The user's own `bus` socket in `folder`, as an address; none when it is not theirs.
std::optional<std::string> bus_in(const std::filesystem::path& folder, uid_t uid) {
  const auto bus = folder / "bus";
  if (!of_user(bus, uid, S_IFSOCK)) return std::nullopt;
  glib::Chars escaped(g_dbus_address_escape_value(bus.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

// Where the user's running session bus may answer, in the order to try them: the address we were
// given, then the bus socket in their runtime folder, then the one in /run/user/<uid>. The given
// one may be root's own (`sudo -E` keeps it), which takes nobody else, or a bus long gone. Never
// an address GLib would answer by starting a bus of the user's (dbus-launch): that one stays
// behind, writes in their home and shows the notification to nobody.
struct BusAddresses {
  std::vector<std::string> addresses;
  std::vector<std::string> no_bus_at;  // the runtime folders' sockets that are not the user's
  bool users_socket = false;           // whether either runtime folder holds one of the user's
};
BusAddresses users_session_buses(uid_t uid) {
  BusAddresses found;
  auto add = [&](std::string address) {
    if (std::find(found.addresses.begin(), found.addresses.end(), address) == found.addresses.end())
      found.addresses.push_back(std::move(address));
  };
  const char* given = std::getenv(kBusVariable);
  if (given && *given && !starts_a_bus(given)) add(given);
  std::vector<std::filesystem::path> folders;
  // A runtime folder that is not the user's (root's, kept by sudo) holds no bus of theirs.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir == '/' && of_user(runtime_dir, uid, S_IFDIR))
    folders.emplace_back(runtime_dir);
  folders.emplace_back("/run/user/" + std::to_string(uid));
  for (const auto& folder : folders) {
    if (auto bus = bus_in(folder, uid)) {
      found.users_socket = true;
      add(*std::move(bus));
    } else if (const auto socket = (folder / "bus").string();
               std::find(found.no_bus_at.begin(), found.no_bus_at.end(), socket) == found.no_bus_at.end())
      found.no_bus_at.push_back(socket);
  }
  return found;
}

// Shows the notification from a child that takes on the user's identity and speaks to the bus at
// `address`. A child per try: GLib and libnotify keep the first bus they reach for good.
runtime::Status show_from_child(uid_t uid, gid_t gid, const std::string& address, const std::string& title,
                                const std::optional<std::string>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runtime::fail("cannot start desktop notifications: no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return runtime::fail("cannot start desktop notifications: no process");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      why = "cannot take on the identity of the user " + std::to_string(uid);
    else if (::setenv(kBusVariable, address.c_str(), 1) != 0)
      why = "cannot name the user's session bus";
    else if (auto shown = show_notification(title, body); !shown)
      why = shown.error();
    if (!why.empty()) {
      [[maybe_unused]] auto n = ::write(fds[1], why.data(), why.size());
    }
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string why;
  bool ended = false;  // the child closed its end: it has shown the notice or said why not
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kBusTryBound;
  char buf[512];
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0)
      why.append(buf, static_cast<std::size_t>(n));
    else if (n == 0)
      ended = true;
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  // The child runs as the user: one left waiting on a silent bus would outlive us.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return runtime::fail("the bus did not answer within " + std::to_string(kBusTryBound.count()) + " s");
  if (!ended) return runtime::fail("the notification's process could not be heard");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return runtime::fail(why.empty() ? "the notification's process ended abnormally" : why);
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out.append(i ? between : "").append(parts[i]);
  return out;
}

}  // namespace

runtime::Status show_notification(const std::string& title, const std::optional<std::string>& body) {
  // libnotify keeps process-wide state: initialise it once, and show one notification at a time.
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  if (!notify_is_initted() && !notify_init(kAppName))
    return runtime::fail("cannot start desktop notifications");
  glib::Object<NotifyNotification> note(
      notify_notification_new(title.c_str(), body ? body->c_str() : nullptr, kIcon));
  if (!note) return runtime::fail("cannot create a desktop notification");
  glib::ErrorSlot error;
  if (!notify_notification_show(note.get(), error.out()))
    return runtime::fail(error ? error->message : "the notification service refused the notification");
  return {};
}

runtime::Status show_notification_as(uid_t uid, gid_t gid, const std::string& title,
                                     const std::optional<std::string>& body) {
  if (uid == ::geteuid()) return show_notification(title, body);
  const auto buses = users_session_buses(uid);
  if (buses.addresses.empty())
    return runtime::fail("no session bus of the user's is running: none was given, and there is none at " +
                         joined(buses.no_bus_at, " or "));
  std::vector<std::string> errors;
  for (const auto& address : buses.addresses) {
    auto shown = show_from_child(uid, gid, address, title, body);
    if (shown) return {};
    errors.push_back(address + ": " + shown.error());
  }
  return runtime::fail("no session bus of the user's took the notification: " + joined(errors, "; ") +
                       (buses.users_socket ? "" : "; there is none at " + joined(buses.no_bus_at, " or ")));
}

void show_notification_later(const std::string& title, const std::string& body) {
  runtime::spawn([title, body] {
    if (auto shown = show_notification(title, body); !shown)
      runtime::log_line("tallyfox: could not show a notification: " + shown.error());
  });
}

}  // namespace platform
