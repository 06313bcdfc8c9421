// The process-wide state: created once at start, never destroyed.
#include "telemetry/telemetry.h"

#include <ctime>
#include <thread>

#include "http/http.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "settings/prefs.h"

namespace telemetry {
namespace {

constexpr const char* kEndpointPath = "/v1/telemetry";

// Set only after the state is fully built, so a reader sees null or a complete object.
std::atomic<Telemetry*> g_state{nullptr};
std::once_flag g_once;

}  // namespace

std::string Options::endpoint_for(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + kEndpointPath;
}

std::string Options::default_origin() { return TALLYFOX_TELEMETRY_ORIGIN; }

std::string Options::default_endpoint() { return endpoint_for(default_origin()); }

std::int64_t Options::system_unix_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0, so callers never get a negative time.
  return s.count() < 0 ? 0 : s.count();
}

std::string Options::local_day_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 become year 2000, month 1.
  return day_text(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void Options::run_later_on_pool(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The closure owns fn because it runs after this call has returned; the sleep is in the task,
  // not on the caller's thread.
  runtime::spawn([delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  });
}

void Options::default_log(std::string_view line) { runtime::log_line(line); }

Telemetry::Telemetry(Options o) : options(std::move(o)) {}
// Defined here because the header only forward-declares http::Client, and unique_ptr needs the
// complete type to delete it.
Telemetry::~Telemetry() = default;

std::unique_ptr<Telemetry> new_telemetry(Options options) {
  auto t = std::make_unique<Telemetry>(std::move(options));
  auto& o = t->options;
  Identity id = resolve_identity(read_legacy_identity(o.legacy_file), settings::read_windows_settings());
  // Only an id whose source is the app is written to the settings; one from the desktop app is
  // used without being copied there.
  if (id.source == Source::app) {
    auto stored = settings::read_windows_settings();
    auto it = stored.is_object() ? stored.find("telemetryInstallId") : stored.end();
    // A missing key, a value that is not a string and a different id all count as not the same; a
    // match spares the settings file a rewrite at each start.
    bool same = stored.is_object() && it != stored.end() && it->is_string() && *it == id.install_id;
    if (!same) {
      // A settings file that cannot be read is left alone (the patch refuses it), and so is a
      // damaged one: the user's own first change keeps its bytes aside and tells them where. The
      // id then lives for this run only.
      if (auto r = settings::patch_sound_windows_settings(Json{{"telemetryInstallId", id.install_id}}); !r)
        o.log("tallyfox: the telemetry install id was kept for this run only and not stored: " + r.error());
    }
  }
  {
    auto locked = t->inner.lock();
    auto& s = **locked;
    s.install_id = id.install_id;
    s.source = id.source;
    s.enabled = id.enabled;
    s.onboarded = id.onboarded;
    s.queue = load_queue(o.queue_file, o.now_unix());
  }
  t->started = o.now_monotonic();
  return t;
}

void init_telemetry(Options options) {
  // release() gives up ownership for good, so delayed tasks and the flush loop can hold the raw
  // pointer. If construction throws, the pointer stays null and a later call may try again.
  std::call_once(g_once, [&] { g_state.store(new_telemetry(std::move(options)).release()); });
}

Telemetry* state() { return g_state.load(); }

Identity refresh_identity(Telemetry& t) {
  // Both files are read before the lock is taken, so slow disk access does not hold up track.
  // send_attempt calls this first, so a change of consent on disk counts before a batch is taken.
  auto settings = settings::read_windows_settings();
  Identity resolved = resolve_identity(read_legacy_identity(t.options.legacy_file), settings);
  auto locked = t.inner.lock();
  if (!locked) return resolved;
  auto& s = **locked;
  // Keep the id in memory while the settings cannot hold it (a failed first store).
  bool key_missing = !settings.is_object() || !settings.contains("telemetryInstallId");
  // Both sources must be the app: after a switch from the desktop identity, the id in memory is
  // the desktop's and must not be carried over.
  if (resolved.source == Source::app && s.source == Source::app && key_missing)
    resolved.install_id = s.install_id;
  s.install_id = resolved.install_id;
  s.source = resolved.source;
  s.enabled = resolved.enabled;
  s.onboarded = resolved.onboarded;
  return resolved;
}

void persist_if_dirty(Telemetry& t) {
  // The lock is held through the write, so no event can change the queue while it is being saved.
  auto locked = t.inner.lock();
  if (!locked) return;
  auto& q = (*locked)->queue;
  if (q.dirty) persist_queue(t, q);
}

void persist_queue(Telemetry& t, Queue& q) {
  // A failure ends in a log line, not a result, so callers such as send_attempt carry on.
  if (auto r = write_queue(q); !r)
    t.options.log("tallyfox: failed to persist the telemetry queue: " + r.error());
}

}  // namespace telemetry
