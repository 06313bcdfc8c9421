#pragma once
// The dock's generation counter: raised whenever the dock is shown, dismissed or closed, so a
// page can tell whether its dismissal still applies.
#include <atomic>
#include <cstdint>

namespace dock {

inline std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace dock
