#pragma once
// The update commands' collaborators, set once at start.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "update/app_update.h"
#include "update/sources.h"

namespace app {

// The `pubkey` of the configuration's updater entry when it is a string.
std::optional<std::string> updater_pubkey(const nlohmann::json& plugins);

// Writes (or, with none, removes) windows-settings.json's record of the update being installed;
// a failure is logged. A damaged settings file is refused and left as it is.
void record_pending_update(const std::optional<update::PendingUpdate>& pending);

// Start-up: settles the update recorded before the last restart.
void reconcile_pending_update(const std::string& running_version);

// After the event loop has ended: waits for an install under way (it runs off the main thread),
// so a quit in the middle leaves no half-made folder beside the install.
void finish_install_in_progress();

// After the event loop has ended: becomes the newly installed executable when an install asked
// for it (the exit rule has run by then). Returns only when no restart was asked or exec failed.
void restart_if_asked(const std::vector<std::string>& args);

}  // namespace app
