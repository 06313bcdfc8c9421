#include "platform/notifier.h"

#include <libnotify/notify.h>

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

void show_notification_later(const std::string& title, const std::string& body) {
  runtime::spawn([title, body] {
    if (auto shown = show_notification(title, body); !shown)
      runtime::log_line("tallyfox: could not show a notification: " + shown.error());
  });
}

}  // namespace platform
