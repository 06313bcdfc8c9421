#pragma once
#include <memory>

#include "app/state.h"
#include "tray/tray.h"

namespace app {

// What the tray asks of the app's own state: the display currency's rate and the terminal
// running the command-line tool. The Capacity Dock's members join here once the dock exists.
tray::Collaborators tray_collaborators(const std::shared_ptr<AppState>& state);

}  // namespace app
