#pragma once
// Tray icons for the GTK backend: each icon is a StatusNotifierItem on a bus connection of
// its own with a com.canonical.dbusmenu menu; while no StatusNotifierWatcher is on the bus the
// icon falls back to a GtkStatusIcon. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/shell.h"

namespace shell::gtk {

struct TrayIcon;

class TrayHost {
 public:
  using ClickHandler = std::function<void(const TrayClick&)>;
  using MenuHandler = std::function<void(const std::string&)>;
  TrayHost(ClickHandler on_click, MenuHandler on_menu);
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

  // Used by the icons' callbacks.
  struct Entry {
    int dbus_id = 0;
    MenuItem item;
  };
  const std::vector<Entry>& menu() const { return menu_; }
  unsigned revision() const { return revision_; }
  void clicked(const TrayClick& click) { on_click_(click); }
  void menu_event(const std::string& id) { on_menu_(id); }

 private:
  runtime::Status update_item(const std::string& item_id, const std::function<void(MenuItem&)>& change,
                              const std::vector<std::string>& changed_props);
  ClickHandler on_click_;
  MenuHandler on_menu_;
  std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
  std::vector<Entry> menu_;
  unsigned revision_ = 1;
};

// A dbusmenu label: underscores doubled so none reads as a mnemonic.
std::string escape_mnemonics(const std::string& label);

}  // namespace shell::gtk
