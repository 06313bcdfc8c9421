#pragma once
// The application: start-up, the exit rule and the command bodies the shell owns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/shell.h"

namespace app {

// The version of the running application, as "major.minor.patch".
std::string app_version();

// True exactly when TALLYFOX_CURSOR_SYNC is "0".
bool cursor_sync_env_off();

// The dismissal handshake: raises the dock generation and answers whether to close the dock.
bool dock_close(std::optional<std::uint64_t> generation);

// The one-time start-up work on the main thread; `args` are the process's own arguments.
runtime::Status setup_hook(const std::vector<std::string>& args);

// The exit rule: an exit without a code is refused; with a code, telemetry is closed first.
void on_run_event(shell::ExitRequest& request);

// Body registrations, one per part of the app.
void register_shell_commands();
void register_usage_commands();
void register_tray_commands();
void register_settings_commands();
void register_quota_commands();
void register_dock_commands();
void register_update_commands();
void register_telemetry_commands();

// The Capacity Dock as the tray and the menus reach it.
runtime::Status set_dock_enabled(bool enabled);
void apply_external_dock();
void on_dock_menu_event(const std::string& id);

}  // namespace app
