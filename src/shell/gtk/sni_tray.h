#pragma once
// Tray icons for the GTK backend: each icon is a StatusNotifierItem on a bus connection of
// its own with a com.canonical.dbusmenu menu; while no StatusNotifierWatcher is on the bus the
// icon falls back to a GtkStatusIcon. Main thread only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "shell/shell.h"

namespace shell::gtk {

struct TrayIcon;

// How a refused RegisterStatusNotifierItem is tried again. A watcher takes its bus name a moment
// before it exports its object, and a call landing in between is refused.
struct RegisterRetry {
  std::chrono::milliseconds first_delay{50};
  std::chrono::milliseconds max_delay{2000};
  std::chrono::milliseconds give_up_after{60000};  // counted from the first attempt
  std::chrono::milliseconds call_timeout{3000};
};

// The wait before the next attempt after a failed one that waited `previous` (zero for the first
// failure), or nothing once `elapsed` plus that wait would pass the limit.
std::optional<std::chrono::milliseconds> next_register_delay(const RegisterRetry& retry,
                                                             std::chrono::milliseconds previous,
                                                             std::chrono::milliseconds elapsed);

// Whether a watcher's RegisteredStatusNotifierItems names our item: entries are a bus name
// (well-known or unique), optionally followed by the object path.
bool watcher_lists(const std::vector<std::string>& registered, const std::string& item_name,
                   const std::string& unique_name);

class TrayHost {
 public:
  using ClickHandler = std::function<void(const TrayClick&)>;
  using MenuHandler = std::function<void(const std::string&)>;
  using LogSink = std::function<void(std::string_view)>;
  // `log` defaults to the app log.
  TrayHost(ClickHandler on_click, MenuHandler on_menu, RegisterRetry retry = {}, LogSink log = {});
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  runtime::Status create(const TrayIconSpec& spec);
  bool has(const std::string& id) const;
  runtime::Status set_menu(const std::vector<MenuItem>& items);
  runtime::Status set_image(const std::string& id, const Image& image);
  runtime::Status set_tooltip(const std::string& id, const std::string& text);
  runtime::Status set_visible(const std::string& id, bool visible);
  runtime::Status set_item_text(const std::string& item_id, const std::string& text);
  runtime::Status set_item_checked(const std::string& item_id, bool checked);

  // Writes out what the icons' connections still hold (the answer to a "Quit" click among it),
  // waiting at most `limit`: the process may end next without running any destructor.
  void flush(std::chrono::milliseconds limit);

  // Where an icon shows now: registered with a watcher, as the fallback icon, or not at all.
  enum class Shown { nowhere, watcher, fallback };
  Shown shown(const std::string& id) const;

  // Used by the icons' callbacks.
  struct Entry {
    int dbus_id = 0;
    MenuItem item;
  };
  const std::vector<Entry>& menu() const { return menu_; }
  unsigned revision() const { return revision_; }
  void clicked(const TrayClick& click) { on_click_(click); }
  void menu_event(const std::string& id) { on_menu_(id); }
  const RegisterRetry& retry() const { return retry_; }
  void log(std::string_view line) const { log_(line); }

 private:
  runtime::Status update_item(const std::string& item_id, const std::function<void(MenuItem&)>& change,
                              const std::vector<std::string>& changed_props);
  ClickHandler on_click_;
  MenuHandler on_menu_;
  RegisterRetry retry_;
  LogSink log_;
  std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
  std::vector<Entry> menu_;
  unsigned revision_ = 1;
};

// A dbusmenu label: underscores doubled so none reads as a mnemonic.
std::string escape_mnemonics(const std::string& label);

}  // namespace shell::gtk
