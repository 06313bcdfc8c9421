#pragma once
// Session lock and display state, set by the system watcher and read by the refresh plan.
#include <atomic>
namespace platform {
inline std::atomic<bool>& session_locked() { static std::atomic<bool> v{false}; return v; }
inline std::atomic<bool>& display_off() { static std::atomic<bool> v{false}; return v; }
}  // namespace platform
