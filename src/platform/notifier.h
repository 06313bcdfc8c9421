#pragma once
// Desktop notifications: one title and an optional body, shown by the desktop's notification
// service. Safe to call from any thread.
#include <sys/types.h>

#include <optional>
#include <string>

#include "runtime/result.h"

namespace platform {

// Shows one notification; the error text when the service cannot be reached or refuses it.
runtime::Status show_notification(const std::string& title, const std::optional<std::string>& body);

// Shows one as the user `uid` (of group `gid`), from a child that takes on that identity: a user's
// session bus takes no one else, root included, so this is how a process of root's started in
// that user's session reaches them. It goes only to a running bus, trying each in turn until one
// takes it: DBUS_SESSION_BUS_ADDRESS (which may be root's own), then the `bus` socket of theirs in
// XDG_RUNTIME_DIR (when that folder is theirs), then in /run/user/<uid>; the error names every
// try, or says there was no bus to try. No bus is ever started for it.
// Forks: call it only while the process has a single thread.
runtime::Status show_notification_as(uid_t uid, gid_t gid, const std::string& title,
                                     const std::optional<std::string>& body);

// Shows it from a worker, for callers that must not wait on the session bus (the main thread, the
// dock's pointer thread); one that cannot be shown is written to the app log.
void show_notification_later(const std::string& title, const std::string& body);

}  // namespace platform
