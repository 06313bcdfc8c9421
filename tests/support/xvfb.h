#pragma once
// A private X server: Xvfb on a display it picks itself (so parallel tests never race), stopped
// at the end. Failing to start is an error: a test that needs a display does not skip.
// -noreset: a bare X server resets when its last client leaves, and refuses the connections that
// arrive meanwhile (a readiness probe that disconnects just before the window manager connects).
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/process.h"

namespace testsupport {

struct Xvfb {
  Child server;
  std::string display;

  Xvfb() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    server = Child({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1280x800x24", "-nolisten",
                    "tcp", "-noreset"},
                   current_env());
    ::close(p[1]);
    std::string n = read_line(p[0]);
    ::close(p[0]);
    if (n.empty()) throw std::runtime_error("Xvfb did not start (scripts/setup installs it)");
    display = ":" + n;
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Makes this the display of the test process itself (for GTK in-process).
  void use_as_display() const { ::setenv("DISPLAY", display.c_str(), 1); }
};

}  // namespace testsupport
