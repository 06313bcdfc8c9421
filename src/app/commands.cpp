/*
 * Takes commands by name from the page, checks their arguments and runs the body registered for
 * each. invoke_handler finds the command in the table, admits it, then runs it on the spot, on a
 * worker or in an ordered lane; run_command decodes the arguments, calls the body and answers
 * through the responder. Writing commands are counted from admission to answer. At the exit
 * begin_quitting must come first, so that nothing new is admitted, and finish_writes then waits
 * for the count to fall. The body map, the lanes and the count are shared between threads, each
 * under its own mutex.
 */
#include "app/commands.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "dock/geometry.h"
#include "runtime/log.h"
#include "runtime/pool.h"

namespace app {
namespace {

using T = ArgType;

std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return "command " + std::string(command) + ": argument \"" + std::string(key) + "\" " + std::string(why);
}

// The switch has no default, so a compiler can warn about a newly added type; the last return only
// serves a value outside the enum.
const char* expected(ArgType t) {
  switch (t) {
    case T::String: return "must be a string";
    case T::Bool: return "must be true or false";
    case T::Int64: return "must be a whole number";
    case T::Int32: return "must be a whole number";
    case T::OptWhole: return "must be a whole number or null";
    case T::OptNumber: return "must be a number or null";
    case T::OptString: return "must be a string or null";
    case T::OptBool: return "must be true, false or null";
    case T::StringArray: return "must be an array of strings";
    case T::JsonArray: return "must be an array";
    case T::JsonObject: return "must be an object";
    case T::OptJson: return "must be a JSON value";
    case T::LayoutRequest: return "must be a layout request object";
  }
  return "unexpected value";
}

// For these types an argument left out is the same as null; for the others it is an error.
bool optional_type(ArgType t) {
  return t == T::OptWhole || t == T::OptNumber || t == T::OptString || t == T::OptBool || t == T::OptJson;
}

// A JSON number written with a fraction or exponent parses as a float; one too large for 64 bits
// also does, and then it is out of range rather than the wrong type.
enum class Whole { Yes, Fraction, TooLarge };
// Expects a number, as get would throw on anything else. 1.0 and 1e3 count as Fraction although
// their value is whole, because they were written as floats. 1e19 is TooLarge: it is whole and
// above 9.2e18, just under the signed 64-bit limit of about 9.223e18.
Whole whole_kind(const Json& v) {
  if (v.is_number_integer()) return Whole::Yes;
  double d = v.get<double>();
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) >= 9.2e18) return Whole::TooLarge;
  return Whole::Fraction;
}

struct Bodies {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, Body, std::less<>> by_name;
};
Bodies& bodies() {
  // Never freed, so a worker still running while the process tears down its statics can go on
  // using it. The lanes and the write count are kept the same way.
  static Bodies* b = new Bodies;
  return *b;
}

// Hands out a copy, so the mutex is not held while the body runs and a slow command cannot block
// other lookups. An unknown name gives an empty Body, which the caller must test for.
Body body_for(std::string_view name) {
  auto& b = bodies();
  std::lock_guard g(b.mutex);
  auto it = b.by_name.find(name);
  return it == b.by_name.end() ? Body{} : it->second;
}

void run_command(const CommandSpec& spec, shell::Call& call) {
  auto& responder = call.responder;
  // Nothing thrown by a body may leave this function: run_admitted would then skip answered, and a
  // write would stay counted as pending.
  try {
    auto args = decode_args(spec, call.args, call.raw_payload);
    if (!args) return responder.reject(args.error());
    Invocation inv{std::string(spec.name), std::move(args).value(), shell::state<AppState>()};
    if (spec.needs_state && !inv.state)
      return responder.reject(
          invalid(spec.name, "state", "is not available: the application state is not registered"));
    // Looked up at each call, so bodies may be registered after the table is built. Until then the
    // command is refused with a message.
    Body body = body_for(spec.name);
    if (!body) return responder.reject("command " + std::string(spec.name) + " is not built yet");
    auto result = body(inv);
    if (result) responder.resolve(std::move(result).value());
    else responder.reject(result.error());
  } catch (const std::exception& e) {
    responder.reject("command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    responder.reject("command " + std::string(spec.name) + " failed");
  }
}

// One worker at a time drains an ordered lane, so its commands run in the order they came.
struct OrderedLane {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  // True from the push that starts a worker until that worker finds the queue empty.
  bool draining = false;
};
// Key calls have a lane of their own, so one held up by the keyring's unlock dialog does not hold
// up the other ordered commands.
OrderedLane& ordered_lane(Runs runs) {
  static OrderedLane* settings = new OrderedLane;
  static OrderedLane* keys = new OrderedLane;
  return runs == Runs::in_key_order ? *keys : *settings;
}

// Example: A arrives at an idle lane, is queued and starts a worker. B arrives while A runs, is
// queued and returns at once. The worker takes B after A, finds nothing more and clears draining,
// so the next arrival starts a new worker.
void run_in_order(OrderedLane& lane, std::function<void()> fn) {
  {
    std::lock_guard g(lane.mutex);
    lane.queue.push_back(std::move(fn));
    if (lane.draining) return;
    lane.draining = true;
  }
  // Capturing the lane by reference is sound because both lanes live until the process ends.
  runtime::spawn([&lane] {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard g(lane.mutex);
        // The empty check and the clearing of draining share one lock. Apart, a command pushed
        // between them would see a worker still draining, start none, and stay in the queue until
        // the next arrival.
        if (lane.queue.empty()) {
          lane.draining = false;
          return;
        }
        next = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      // Runs without the lock, so the main thread can add to the lane while a command is under
      // way.
      next();
    }
  });
}

// The writing commands accepted and not answered yet, and whether the exit has begun. Counted at
// their arrival on the main thread, so a queued one is waited for as well as a running one.
struct Writes {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
  int pending_keys = 0;  // of them, the key saves: they take turns with every key call
  bool quitting = false;
};
Writes& writes() {
  static Writes* w = new Writes;
  return *w;
}

// False once the exit has begun: the command is refused instead.
bool admit(const CommandSpec& spec) {
  auto& w = writes();
  std::lock_guard g(w.mutex);
  // This check and the counting share one lock with begin_quitting: a write is either counted
  // before the exit begins or refused. Commands that write nothing are refused as well.
  if (w.quitting) return false;
  if (spec.writes) ++w.pending;
  if (spec.writes && spec.runs == Runs::in_key_order) ++w.pending_keys;
  return true;
}

// Undoes what admit counted, so it must run exactly once for each admitted command and with the
// same spec.
void answered(const CommandSpec& spec) {
  if (!spec.writes) return;
  auto& w = writes();
  std::lock_guard g(w.mutex);
  if (spec.runs == Runs::in_key_order) --w.pending_keys;
  --w.pending;
  // Wakes finish_writes after every answer, not just the last, because its condition also turns on
  // what kind of writes remain.
  w.done.notify_all();
}

void run_admitted(const CommandSpec& spec, shell::Call& call) {
  // The count falls only after the body has run and the answer is given, so the exit waits for
  // both.
  run_command(spec, call);
  answered(spec);
}

}  // namespace

// Returns at once without waiting for anything, and nothing in this code clears the flag again.
void begin_quitting() {
  auto& w = writes();
  std::lock_guard g(w.mutex);
  w.quitting = true;
}

// Returns true when no write is pending or only held key saves remain, and false when the deadline
// passes first. Without a keys_held function every write is waited for.
bool finish_writes(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& keys_held) {
  auto& w = writes();
  std::unique_lock g(w.mutex);
  // Key saves held by the keyring's unlock dialog (their own, or another key call's they wait
  // behind) wait on the user, who may take any time: they are left to them, unsaved unless they
  // unlock before the process ends, and the dialog stays theirs to answer.
  bool left_to_user = false;
  // The condition runs with the mutex held, so keys_held must not call recheck_writes or anything
  // else that takes it, or the thread would lock itself out.
  const bool done = w.done.wait_until(g, deadline, [&] {
    // With three writes pending, two of them key saves, the other one is still waited for. Once it
    // is answered the counts are both 2 and keys_held decides. The flag is set anew on every
    // check, so the last one counts.
    left_to_user = w.pending > 0 && w.pending == w.pending_keys && keys_held && keys_held();
    return w.pending == 0 || left_to_user;
  });
  if (left_to_user)
    runtime::log_line(
        "tallyfox: a key save waiting on the keyring's unlock dialog was left to it at the exit");
  return done;
}

// For a change in what keys_held would answer, such as a dialog opening, which no finished command
// announces. Taking the mutex keeps the wake-up from falling between the waiter's check and its
// sleep.
void recheck_writes() {
  auto& w = writes();
  std::lock_guard g(w.mutex);
  w.done.notify_all();
}

const std::vector<CommandSpec>& command_specs() {
  // Must stay sorted by name, byte by byte, because find_command searches by halves; an entry out
  // of place may not be found. An underscore sorts before small letters, so set_tray_usage comes
  // before settings_load. The list never changes once built, so pointers to its entries stay good.
  static const std::vector<CommandSpec> specs = {
      {.name = "app_version"},
      {.name = "check_updates", .args = {{"force", T::Bool}}, .runs = Runs::on_worker, .needs_state = true},
      {.name = "claude_config_dirs"},
      {.name = "cli_status", .runs = Runs::on_worker, .needs_state = true},
      {.name = "currency", .runs = Runs::on_worker, .needs_state = true},
      {.name = "cursor_sync"},
      {.name = "cursor_sync_env_off"},
      {.name = "daily_budgets", .runs = Runs::on_worker, .needs_state = true},
      {.name = "dock_begin_drag", .args = {{"x", T::Int32}, {"y", T::Int32}}},
      {.name = "dock_close", .args = {{"generation", T::OptWhole}}},
      {.name = "dock_context_menu"},
      {.name = "dock_glance", .needs_state = true},
      {.name = "dock_prefs"},
      {.name = "dock_quota", .runs = Runs::on_worker, .needs_state = true},
      {.name = "dock_set_layout", .args = {{"request", T::LayoutRequest}, {"drawn", T::OptBool}}},
      {.name = "dock_set_preferred", .args = {{"id", T::String}}, .runs = Runs::in_order, .writes = true},
      {.name = "download_update", .runs = Runs::on_worker, .needs_state = true},
      {.name = "export_usage",
       .args = {{"format", T::String}, {"stamp", T::String}},
       .runs = Runs::on_worker,
       .needs_state = true},
      {.name = "fetch_payload",
       .args = {{"period", T::String},
                {"provider", T::String},
                {"days", T::StringArray},
                {"scope", T::String},
                {"claudeConfigSource", T::OptString},
                {"includeOptimize", T::Bool}},
       .runs = Runs::on_worker,
       .needs_state = true},
      {.name = "hide_popover"},
      {.name = "i18n_catalog"},
      {.name = "i18n_format", .args = {{"key", T::String}, {"args", T::JsonArray}}},
      // Unpacking and syncing a release takes seconds: off the main thread, one at a time. The
      // restart itself still happens on the main thread, after the exit rule.
      {.name = "install_update", .runs = Runs::in_order, .writes = true},
      {.name = "launch_at_login"},
      {.name = "open_claude_login"},
      {.name = "open_settings_window", .args = {{"section", T::OptString}}, .runs = Runs::on_worker},
      {.name = "open_terminal_command", .args = {{"args", T::StringArray}}},
      {.name = "pick_directory", .args = {{"title", T::String}}, .runs = Runs::on_worker},
      {.name = "plan_usage", .runs = Runs::on_worker, .needs_state = true},
      // Beyond the fixed 52: what this desktop can do, so the views need not guess from the user agent.
      {.name = "platform_info"},
      {.name = "provider_key_providers", .runs = Runs::in_key_order},
      {.name = "quit_app"},
      {.name = "set_claude_config_dirs",
       .args = {{"dirs", T::StringArray}},
       .runs = Runs::in_order,
       .writes = true},
      {.name = "set_currency",
       .args = {{"code", T::String}},
       .runs = Runs::on_worker,
       .needs_state = true,
       .writes = true},
      {.name = "set_cursor_sync", .args = {{"enabled", T::Bool}}, .runs = Runs::in_order, .writes = true},
      {.name = "set_daily_budget",
       .args = {{"key", T::String}, {"amount", T::OptNumber}},
       .runs = Runs::on_worker,
       .needs_state = true, .writes = true},
      {.name = "set_dock_prefs",
       .args = {{"patch", T::JsonObject}, {"unasked", T::OptBool}, {"notify", T::OptBool}},
       .runs = Runs::on_worker,
       .writes = true},
      {.name = "set_launch_at_login", .args = {{"enabled", T::Bool}}},
      {.name = "set_provider_key",
       .args = {{"provider", T::String}, {"key", T::String}},
       .runs = Runs::in_key_order, .writes = true},
      {.name = "set_tray_badge", .args = {{"text", T::OptString}, {"muted", T::Bool}}},
      {.name = "set_tray_severity",
       .args = {{"severity", T::String}, {"todayCost", T::OptNumber}, {"todayTokens", T::OptNumber}},
       .runs = Runs::on_worker,
       .needs_state = true},
      {.name = "set_tray_tooltip", .args = {{"text", T::String}}},
      {.name = "set_tray_usage", .args = {{"text", T::String}}},
      {.name = "settings_load"},
      {.name = "settings_patch", .args = {{"patch", T::JsonObject}}, .runs = Runs::in_order, .writes = true},
      {.name = "settings_section"},
      {.name = "telemetry_consent", .args = {{"enabled", T::Bool}}, .runs = Runs::on_worker, .writes = true},
      {.name = "telemetry_set_enabled",
       .args = {{"enabled", T::Bool}},
       .runs = Runs::on_worker,
       .writes = true},
      {.name = "telemetry_status", .runs = Runs::on_worker},
      {.name = "telemetry_track",
       .args = {{"name", T::String}, {"props", T::OptJson}},
       .runs = Runs::on_worker},
      {.name = "terminals"},
      {.name = "update_cli", .runs = Runs::on_worker, .needs_state = true},
      {.name = "usage_refresh_plan", .args = {{"mode", T::Int64}, {"popoverOpen", T::Bool}}},
  };
  return specs;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& specs = command_specs();
  auto it = std::lower_bound(specs.begin(), specs.end(), name,
                             [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  // lower_bound gives the first name not below the one asked for, so equality still has to be
  // checked: "dock" lands on dock_begin_drag and must give null.
  return it != specs.end() && it->name == name ? &*it : nullptr;
}

// Null and any other type both come out as no value, so a body can read a decoded optional
// argument without testing it first.
std::optional<std::string> opt_string(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::optional<double> opt_number(const Json& v) {
  return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
}

// Checks one argument and returns it in the form the bodies get. A missing key becomes null for an
// optional type and an error otherwise; an explicit null for a required type fails as the wrong
// type.
runtime::Result<Json> decode_arg(std::string_view command, const Json& args, bool raw_payload,
                                 const ArgSpec& spec) {
  auto fail = [&](std::string_view why) { return runtime::fail(invalid(command, spec.key, why)); };
  // Refused per argument, so a command that takes none still runs with a raw payload.
  if (raw_payload) return fail("cannot be read from a raw byte payload");
  const Json* v = nullptr;
  // Arguments that are not an object count as having no keys, so required ones are reported as
  // missing.
  if (args.is_object()) {
    auto it = args.find(spec.key);
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    if (optional_type(spec.type)) return Json(nullptr);
    return fail("is missing");
  }
  const bool null = v->is_null();
  switch (spec.type) {
    case T::String:
      if (v->is_string()) return *v;
      // Every break in this switch leads to the shared wrong-type message at the end.
      break;
    case T::Bool:
      if (v->is_boolean()) return *v;
      break;
    case T::Int64:
    case T::Int32: {
      if (!v->is_number()) break;
      Whole w = whole_kind(*v);
      if (w == Whole::TooLarge) return fail("is out of range");
      if (w == Whole::Fraction) break;
      // Unsigned values above the signed maximum must be caught before the signed read below:
      // 9223372036854775808 would otherwise turn negative.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return fail("is out of range");
      std::int64_t n = v->get<std::int64_t>();
      // The narrower type gets its own limits: 2147483647 passes and 2147483648 is out of range.
      if (spec.type == T::Int32 && (n < std::numeric_limits<std::int32_t>::min() ||
                                    n > std::numeric_limits<std::int32_t>::max()))
        return fail("is out of range");
      return Json(n);
    }
    case T::OptWhole: {
      if (null) return Json(nullptr);
      if (!v->is_number()) break;
      Whole w = whole_kind(*v);
      if (w == Whole::TooLarge) return fail("is out of range");
      if (w == Whole::Fraction) break;
      // Unlike Int64 this takes the full unsigned range, up to 18446744073709551615. A negative
      // number is reported as out of range, not as the wrong type.
      if (v->is_number_unsigned()) return Json(v->get<std::uint64_t>());
      if (v->get<std::int64_t>() < 0) return fail("is out of range");
      return Json(v->get<std::uint64_t>());
    }
    case T::OptNumber:
      if (null) return Json(nullptr);
      // Whole numbers are accepted and turned into doubles, so 5 arrives as 5.0; above 2^53 the
      // value may be rounded.
      if (v->is_number()) return Json(v->get<double>());
      break;
    case T::OptString:
      if (null || v->is_string()) return *v;
      break;
    case T::OptBool:
      if (null || v->is_boolean()) return *v;
      break;
    case T::StringArray:
      // An empty array passes, so a body has to cope with no entries.
      if (v->is_array() && std::all_of(v->begin(), v->end(), [](const Json& e) { return e.is_string(); }))
        return *v;
      break;
    case T::JsonArray:
      if (v->is_array()) return *v;
      break;
    case T::JsonObject:
      if (v->is_object()) return *v;
      break;
    case T::OptJson:
      return *v;  // null stays null: no value
    case T::LayoutRequest: {
      // The parse serves only as a check: its result is dropped and the original JSON handed on,
      // so the body has to read it again.
      auto request = dock::read_layout_request(*v);
      if (!request) return fail(request.error());
      return *v;
    }
  }
  return fail(expected(spec.type));
}

// Goes through the arguments in the table's order and stops at the first error, so just one
// problem is reported. Keys the table does not name are dropped without a message and never reach
// the body.
runtime::Result<Json> decode_args(const CommandSpec& spec, const Json& args, bool raw_payload) {
  Json out = Json::object();
  for (const auto& a : spec.args) {
    auto v = decode_arg(spec.name, args, raw_payload, a);
    if (!v) return std::move(v).take_error();
    out[std::string(a.key)] = std::move(v).value();
  }
  return out;
}

// A second registration under the same name replaces the first. A call that has already fetched
// its body keeps the old copy.
void set_body(std::string_view name, Body body) {
  auto& b = bodies();
  std::lock_guard g(b.mutex);
  b.by_name[std::string(name)] = std::move(body);
}

// False tells the caller that the name is unknown and nothing was answered. True means the call
// has been answered or handed on to be, even when it was refused.
bool invoke_handler(shell::Call& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  // Admission comes before queueing, so a write still waiting in a lane is already counted when
  // the exit begins.
  if (!admit(*spec)) {
    call.responder.reject(kQuittingText);
    return true;
  }
  switch (spec->runs) {
    case Runs::on_main:
      // Runs inside this call, so the caller is held until the body has finished.
      run_admitted(*spec, call);
      return true;
    case Runs::in_order:
    case Runs::in_key_order: {
      // The call has to outlive this function, so it moves to the heap and must not be touched
      // here afterwards. The shared pointer also keeps the lambda copyable, as std::function
      // requires.
      auto moved = std::make_shared<shell::Call>(std::move(call));
      run_in_order(ordered_lane(spec->runs), [spec, moved] { run_admitted(*spec, *moved); });
      return true;
    }
    case Runs::on_worker: {
      // The page's promise stays pending until the task answers; nothing waits for it here.
      auto moved = std::make_shared<shell::Call>(std::move(call));
      // Each of these gets a task of its own, so two of them may overlap or finish in either
      // order.
      runtime::spawn([spec, moved] { run_admitted(*spec, *moved); });
      return true;
    }
  }
  // Reached only if runs holds a value outside the enum.
  return false;
}

}  // namespace app
