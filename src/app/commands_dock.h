#pragma once
// The Capacity Dock as the tray and the menus reach it.
#include <string>

#include "runtime/result.h"

namespace app {

// Stores the switch, then shows or dismisses the dock, stored or not (a switch that could not be
// stored holds for the run); what could not be stored, or a damaged windows-dock.json kept aside on
// the way, is said in a desktop notification.
runtime::Status set_dock_enabled(bool enabled);
void apply_external_dock();
void on_dock_menu_event(const std::string& id);

}  // namespace app
