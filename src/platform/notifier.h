#pragma once
// Desktop notifications: one title and an optional body, shown by the desktop's notification
// service. Safe to call from any thread.
#include <optional>
#include <string>

#include "runtime/result.h"

namespace platform {

// Shows one notification; the error text when the service cannot be reached or refuses it.
runtime::Status show_notification(const std::string& title, const std::optional<std::string>& body);

// Shows it from a worker, for callers that must not wait on the session bus (the main thread, the
// dock's pointer thread); one that cannot be shown is written to the app log.
void show_notification_later(const std::string& title, const std::string& body);

}  // namespace platform
