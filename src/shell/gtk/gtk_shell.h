#pragma once
// The GTK 3 + WebKitGTK backend of the shell: runs the loop on the calling thread.
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace shell::gtk {

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed, Shown, Hidden };

struct RunOptions {
  AppContext context;
  // Called for every app command (names without "plugin:"); false when the name is unknown.
  std::function<bool(Call&)> invoke_handler;
  // Runs once on the main thread when the loop is ready and the configured windows exist.
  std::function<runtime::Status()> setup_hook;
  std::function<void(ExitRequest&)> on_exit_request;
  // Every window event; returning true from a close request keeps the window.
  std::function<bool(const std::string& label, WindowEventKind)> on_window_event;
  bool automation = false;  // allow WebDriver to drive the webviews
};

// The exit code of a start that failed: no display, a broken context or a failed setup.
inline constexpr int kStartupFailureExit = 101;

// Runs the loop until an exit is let through; returns the exit code.
int run(RunOptions options);

}  // namespace shell::gtk
