#pragma once
// What a second start of the program asks of the running instance.
#include <string>
#include <vector>

#include "shell/shell.h"

namespace app {

enum class InstanceAction { ShowPopover, Quit, ReloadSettings };

// "--quit" anywhere wins, then "--reload-settings"; anything else shows the popover.
InstanceAction instance_action(const std::vector<std::string>& args);

// Runs the action on the main thread (posted from the facility's thread). A popover brought up
// takes the focus with the launcher's `activation`. Second starts are accepted from the moment
// this instance holds the lock; until set-up is done their actions wait, in arrival order.
void on_second_instance(const std::vector<std::string>& args, const shell::Activation& activation = {});

// Set-up is done: posts the waiting actions, and every later one at once. Once per run.
void release_instance_actions();

// The app-wide menu listener beside the tray's own: the Capacity Dock's context menu items.
void on_app_menu_event(const std::string& id);

}  // namespace app
