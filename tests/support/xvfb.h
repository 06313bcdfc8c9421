#pragma once
// A private X server for one test: Xvfb on a display it picks itself, DISPLAY set
// while it lives, stopped at the end.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/private_bus.h"

namespace testsupport {

class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    // The server picks a free display itself and prints its number, so parallel tests never race.
    int out = -1;
    pid_ = start_process({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, {},
                         &out);
    std::string number;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') number += c;
    ::close(out);
    if (number.empty()) {
      stop_process(pid_);
      pid_ = -1;
      return;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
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
