#pragma once
#include <memory>

#include "app/state.h"

namespace app {

// Connects the tray to the settings, language, currency and terminal parts. Main thread, at
// start, before the tray is built.
void wire_services(const std::shared_ptr<AppState>& state);

}  // namespace app
