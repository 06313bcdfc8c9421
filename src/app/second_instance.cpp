#include "app/second_instance.h"

#include <thread>

#include "app/commands_dock.h"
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
  // The dock's context menu; no tray id is handled here.
  on_dock_menu_event(id);
}

}  // namespace app
