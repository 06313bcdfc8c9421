// The main of every native test binary: the whole run gets a home of its own. HOME and the XDG
// folders point into a fresh temporary folder (removed at the end), and the user's session bus,
// system bus and display are out of reach, so no test reads or writes the user's files or
// desktop even when it forgets to set up its own (tests that need a bus or a display start one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
  testsupport::TempDir root("home");
  const auto& r = root.path();
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"HOME", r},
      {"XDG_CONFIG_HOME", r / ".config"},
      {"XDG_DATA_HOME", r / ".local" / "share"},
      {"XDG_CACHE_HOME", r / ".cache"},
      {"XDG_STATE_HOME", r / ".local" / "state"},
      {"XDG_RUNTIME_DIR", r / "runtime"},
  };
  for (const auto& [name, path] : folders) {
    std::filesystem::create_directories(path);
    ::setenv(name, path.c_str(), 1);
  }
  ::chmod((r / "runtime").c_str(), 0700);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (r / "no-session-bus").string()).c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (r / "no-system-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
