#include "platform/notifier.h"

#include <fcntl.h>
#include <grp.h>
#include <libnotify/notify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"
#include "runtime/pool.h"

namespace platform {
namespace {

constexpr const char* kAppName = "TallyFox Menubar";
constexpr const char* kIcon = "tallyfox-menubar";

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
    else if (auto shown = show_notification(title, body); !shown)
      why = shown.error();
    if (!why.empty()) {
      [[maybe_unused]] auto n = ::write(fds[1], why.data(), why.size());
    }
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string why;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      why.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return runtime::fail(why.empty() ? "the notification's process ended abnormally" : why);
}

void show_notification_later(const std::string& title, const std::string& body) {
  runtime::spawn([title, body] {
    if (auto shown = show_notification(title, body); !shown)
      runtime::log_line("tallyfox: could not show a notification: " + shown.error());
  });
}

}  // namespace platform
