/*
 * Brings the settings window to the front, creating it first when there is none, and asks for a
 * folder on behalf of its view. A requested section waits in a mutex-guarded slot until
 * take_pending_section empties it, and a window that already exists is told through an event as
 * well. Other threads reach the same code through on_main_and_wait.
 */
#include "settings/window.h"

#include <future>
#include <memory>
#include <mutex>

namespace settings {
namespace {

constexpr const char* kNoShell = "the desktop shell is not running";
constexpr const char* kSettingsTitle = "TallyFox Settings";
constexpr int kWidth = 880, kHeight = 620, kMinWidth = 720, kMinHeight = 520;

std::mutex g_pending_mutex;
// One slot, not a queue: a newer section overwrites one that was not taken yet.
std::optional<std::string> g_pending;

}  // namespace

shell::WindowSpec settings_window_spec() {
  shell::WindowSpec spec;
  spec.label = kSettingsWindowLabel;
  spec.url = "index.html";
  spec.title = kSettingsTitle;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.center = true;
  spec.resizable = true;
  spec.decorations = true;
  return spec;
}

runtime::Status show_settings_window(const std::optional<std::string>& section) {
  // Stored before the window is created, so a view that asks while it starts finds its section. A
  // call without a section leaves a waiting one in place.
  if (section) {
    std::lock_guard g(g_pending_mutex);
    g_pending = *section;
  }
  auto* b = shell::backend();
  if (!b) return runtime::fail(kNoShell);
  if (!b->has_window(kSettingsWindowLabel)) {
    if (auto made = b->create_window(settings_window_spec()); !made) return made;
    return b->focus_window(kSettingsWindowLabel);
  }
  if (auto shown = b->show_window(kSettingsWindowLabel); !shown) return shown;
  if (auto focused = b->focus_window(kSettingsWindowLabel); !focused) return focused;  // also restores it
  if (section) b->emit(kSettingsSectionEvent, shell::Json(*section), std::nullopt);
  return {};
}

runtime::Status show_settings_window_from_worker(const std::optional<std::string>& section) {
  if (!shell::backend()) return runtime::fail(kNoShell);
  return shell::on_main_and_wait<runtime::Status>([section] { return show_settings_window(section); },
                                                  runtime::fail(kNoShell));
}

std::optional<std::string> take_pending_section() {
  std::lock_guard g(g_pending_mutex);
  return std::exchange(g_pending, std::nullopt);
}

// Blocks until the chooser is answered, so a call on the main thread would hold up the very thread
// that has to show it.
runtime::Result<std::optional<std::string>> pick_directory(const std::string& title) {
  auto* b = shell::backend();
  if (!b) return runtime::fail(kNoShell);
  // A promise can only be moved; holding it through a shared pointer keeps the callback copyable.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  // The shell takes the chooser to the main thread; only its answer holds the promise, so a loop
  // that ends first breaks it rather than leaving this wait hanging.
  b->pick_folder(title, [promise = std::move(promise)](std::optional<std::string> path) {
    // A second answer makes set_value throw; it is dropped here and the first one stands.
    try {
      promise->set_value(std::move(path));
    } catch (const std::future_error&) {
      // answered already
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::optional<std::string>{};  // the dialog went away without an answer
  }
}

}  // namespace settings
