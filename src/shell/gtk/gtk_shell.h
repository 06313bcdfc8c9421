#pragma once
// The GTK 3 + WebKitGTK backend of the shell: runs the loop on the calling thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // A view whose web process dies is loaded again at most 3 times within this period, then shows
  // a notice. Tests on a slow machine widen it so the bound, not the clock, decides.
  std::chrono::seconds view_reload_period{60};
  // Ends the process with the loop's exit code once the loop is over, and never returns. A lost
  // display calls it from inside the loop, which cannot go on then. Without it run() returns.
  std::function<void(int code)> end_process;
};

// The exit code of a start that failed: no display, a broken context or a failed setup.
inline constexpr int kStartupFailureExit = 101;

// The exit code of a lost display (the X server gone or the display closed): what GDK itself
// gave such an ending.
inline constexpr int kDisplayLostExit = 1;

// SIGTERM, SIGINT and SIGHUP ask the loop to exit with 128 + the signal's number, the way the
// exit rule sees any other exit. The signal that was let through, once one was (else 0): the
// process should end by it, so its parent learns how it ended.
int ending_signal();

// Sets the variables GTK and WebKit read as they start (the X backend, no GDK GL without a GPU, no
// memory watch). Call it before the process starts threads of its own: a setenv while another
// thread reads the environment (GDBus's worker does) can crash that thread. run() calls it when no
// one has.
void prepare_environment();

// Runs the loop until an exit is let through; returns the exit code.
int run(RunOptions options);

// The pointer in device pixels and whether the left button is down, read on an X connection of
// its own: safe from any one thread at a time, and never touches GTK.
struct PointerSample {
  int x = 0, y = 0;
  bool left_down = false;
};
class PointerProbe {
 public:
  PointerProbe();
  ~PointerProbe();
  PointerProbe(const PointerProbe&) = delete;
  PointerProbe& operator=(const PointerProbe&) = delete;
  std::optional<PointerSample> read();
  // Blocks until the pointer moves or a button changes anywhere on the screen, the display
  // changes (display_epoch), wake() is called, or timeout_ms pass. False, at once, when the
  // display cannot report such input: then poll.
  bool wait(int timeout_ms);
  // Ends a wait() early; from any thread.
  void wake();
  // Closes the connection until the next read.
  void release();

 private:
  struct Connection;
  bool connect();
  void drop_if_broken();
  std::mutex mutex_;
  std::unique_ptr<Connection> c_;
  int wake_fd_ = -1;
};

// Raised when monitors, the screen size or the desktop's work area change. Any thread.
std::uint64_t display_epoch();

}  // namespace shell::gtk
