#pragma once
// Waiting for an observed effect: polls until a condition holds, with a deadline generous enough
// for a busy machine. Never used to make time pass; a test that needs time passing injects a clock.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds{30}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  return done();
}

}  // namespace testsupport
