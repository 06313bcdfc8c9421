#include "app/second_instance.h"

#include <thread>

#include "shell/shell.h"
#include "tray/tray.h"

namespace app {
namespace {

void run_instance_action(InstanceAction action, const shell::Activation& activation) {
  switch (action) {
    case InstanceAction::Quit:
      shell::request_exit(0);
      break;
    case InstanceAction::ReloadSettings:
      tray::apply_external_settings();
      break;
    case InstanceAction::ShowPopover:
      tray::show_popover(std::nullopt, activation);
      break;
  }
}

}  // namespace

InstanceAction instance_action(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--quit") return InstanceAction::Quit;
  for (const auto& a : args)
    if (a == "--reload-settings") return InstanceAction::ReloadSettings;
  return InstanceAction::ShowPopover;
}

void on_second_instance(const std::vector<std::string>& args, const shell::Activation& activation) {
  const InstanceAction action = instance_action(args);
  shell::post_to_main([action, activation] { run_instance_action(action, activation); });
}

void on_app_menu_event(const std::string& id) {
  // The dock's context menu (dock_left, dock_right, dock_top, dock_bottom, dock_hide,
  // dock_refresh) is answered here once the Capacity Dock exists; no tray id is handled here.
  (void)id;
}

}  // namespace app
