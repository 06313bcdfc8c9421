#pragma once
// A private X server for one test: Xvfb on the first free display number from 90, DISPLAY set
// while it lives, stopped at the end.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/private_bus.h"

namespace testsupport {

class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int n = 90; n < 190; ++n) {
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      pid_ = start_process(
          {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {});
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
      while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(socket))
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
      if (!std::filesystem::exists(socket)) {
        stop_process(pid_);
        pid_ = -1;
        continue;  // lost a race for this number: try the next
      }
      display_ = ":" + std::to_string(n);
      ::setenv("DISPLAY", display_.c_str(), 1);
      return;
    }
  }
  ~Xvfb() { stop_process(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testsupport
