#pragma once
// The parts of the shell's own command bodies that are worth testing alone.
#include <cstdint>
#include <optional>

namespace app {

// True exactly when TALLYFOX_CURSOR_SYNC is "0".
bool cursor_sync_env_off();

// The dismissal handshake: raises the dock generation and answers whether to close the dock.
bool dock_close(std::optional<std::uint64_t> generation);

}  // namespace app
