#pragma once
// The app's command channel: 52 names, their argument rules, and where each body runs.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "runtime/result.h"
#include "shell/shell.h"

namespace app {

using Json = nlohmann::json;

enum class ArgType {
  String,
  Bool,
  Int64,
  Int32,
  OptWhole,   // null or a whole number 0..2^64-1
  OptNumber,  // null or any number
  OptString,
  OptBool,
  StringArray,
  JsonArray,
  JsonObject,
  OptJson,
  LayoutRequest,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// What a body receives: its decoded arguments by key (absent optionals as null) and the
// application state (always there for a command that declares it needs it).
struct Invocation {
  std::string name;
  Json args = Json::object();
  std::shared_ptr<AppState> state;
};

using Body = std::function<runtime::Result<Json>(Invocation&)>;

// Where a body runs.
enum class Runs {
  on_main,    // synchronous: inside the dispatch, on the main thread
  on_worker,  // asynchronous: a pool task; the page's promise waits for it
  // Synchronous in the page's eyes, but may wait on a lock file or the session bus: off the main
  // thread, one at a time in arrival order, so no window freezes and writes keep their order.
  in_order,
  // The same in a lane of their own: the provider keys' calls, which may wait on a keyring's start
  // or its unlock prompt, and must hold back no other change.
  in_key_order,
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args = {};
  Runs runs = Runs::on_main;
  bool needs_state = false;  // refused, naming the state, while none is registered
  // Changes something the user keeps (a file, the keyring, an install) off the main thread: a
  // quit waits for it.
  bool writes = false;
};

// Decoded optional arguments: the value, or none for null.
std::optional<std::string> opt_string(const Json& v);
std::optional<double> opt_number(const Json& v);

// The fixed table, sorted by name.
const std::vector<CommandSpec>& command_specs();
const CommandSpec* find_command(std::string_view name);

// Decodes one argument by the table's rules; the error is the text the page receives.
runtime::Result<Json> decode_arg(std::string_view command, const Json& args, bool raw_payload,
                                 const ArgSpec& spec);

// Decodes every argument in order, stopping at the first that fails.
runtime::Result<Json> decode_args(const CommandSpec& spec, const Json& args, bool raw_payload);

// Gives a command its body. Commands without one answer that they are not built yet.
void set_body(std::string_view name, Body body);

// Registers every body the app has (called once at start): one registration per part of the app.
void register_all_commands();
void register_shell_commands();
void register_usage_commands();
void register_tray_commands();
void register_settings_commands();
void register_quota_commands();
void register_dock_commands();
void register_update_commands();
void register_telemetry_commands();

// The shell's handler: false for an unknown name (the shell answers it).
bool invoke_handler(shell::Call& call);

// What every command gets once the exit has begun.
inline constexpr const char* kQuittingText = "TallyFox is quitting.";

// The exit's first step: from now on every new command is refused with kQuittingText.
void begin_quitting();

// Waits until the writing commands already running or queued have answered, at most until
// `deadline`; true when none is left. Key saves are not waited for while `keys_held` answers that
// they wait on the user (an unlock dialog the keyring shows); recheck_writes() has it asked again.
bool finish_writes(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& keys_held = {});
void recheck_writes();

}  // namespace app
