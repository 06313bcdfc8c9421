#pragma once
// The session flags the system watcher keeps and the refresh plan reads: locked, display off.
// Plain process-wide atomics; readers take each once, without a lock.
#include <atomic>

namespace platform {

inline std::atomic<bool>& session_locked() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline std::atomic<bool>& display_off() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace platform
