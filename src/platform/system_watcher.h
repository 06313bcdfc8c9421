#pragma once
// Watches session lock, display power and resume from sleep, keeps the flags of
// platform/session_state.h and reports "system-state" and "wake" to a sink.
#include <functional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kSystemStateEvent = "tallyfox://system-state";
inline constexpr const char* kWakeEvent = "tallyfox://wake";

// Receives an event name; the sink reads the flags itself just before it sends.
using SystemEventSink = std::function<void(const char* event)>;

// The reactions, by the watcher's rules (exactly one caller sees each flag change).
void note_session_locked(bool locked, const SystemEventSink& emit);
void set_display_off(bool off, const SystemEventSink& emit);
void note_resumed(const SystemEventSink& emit);

// Starts the thread "tallyfox-system" for the rest of the run. `log` receives the line for
// each notification source that is missing. Only the first call starts a thread.
void start_system_watcher(SystemEventSink emit, std::function<void(std::string_view)> log);

}  // namespace platform
