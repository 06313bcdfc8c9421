#pragma once
// Opt-in anonymous telemetry: the installation's identity and consent, the fixed set of events,
// the queue file that keeps them across restarts, and the sender that delivers them in batches.
// Nothing is recorded until the user has accepted; nothing is ever sent on the caller's thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/guarded.h"
#include "runtime/result.h"

namespace http {
class Client;
}

namespace telemetry {

using Json = nlohmann::json;
using Bytes16 = std::array<std::uint8_t, 16>;

// ---- identity ----

enum class Source { desktop, app };
const char* source_name(Source source);

struct Identity {
  std::string install_id;
  Source source = Source::app;
  bool enabled = true;
  bool onboarded = false;
};

// What the maker's desktop app left behind; read, never written.
struct LegacyIdentity {
  std::string install_id;
  bool enabled = false;
  bool onboarded = false;
};

inline constexpr std::uintmax_t kLegacyFileCap = 64 * 1024;

std::optional<std::filesystem::path> default_legacy_file();
std::optional<LegacyIdentity> parse_legacy_identity(std::string_view bytes);
std::optional<LegacyIdentity> read_legacy_identity(const std::optional<std::filesystem::path>& file);
Identity resolve_identity(const std::optional<LegacyIdentity>& legacy, const Json& settings);

// A locale name such as "de_DE.UTF-8@euro" or "en-US": the country, or none.
std::optional<std::string> country_from_locale(std::string_view name);
// The first non-empty of LC_ALL, LC_TIME, LANG.
std::optional<std::string> country_from_environment();

// Lower-case version-4 UUID text of 16 random bytes (version and variant bits set here).
std::string install_id_from_bytes(Bytes16 bytes);
std::string new_install_id();
// Two SplitMix64 outputs from `seed`, each little-endian.
Bytes16 splitmix_bytes(std::uint64_t seed);
// Clock- and process-seeded bytes: the install id's fallback and the sender's jitter.
Bytes16 fallback_random_bytes();

// ---- queue ----

struct QueuedEvent {
  std::string name;
  std::string day;
  Json props = Json::object();
};

struct Queue {
  std::vector<QueuedEvent> pending;
  std::vector<QueuedEvent> in_flight;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> last_snapshot_day;
  std::size_t pending_size = 0;
  bool dirty = false;
  bool cleared_in_flight = false;
};

inline constexpr std::size_t kMaxPendingEvents = 200;
inline constexpr std::size_t kMaxPendingBytes = 524288;
inline constexpr std::uintmax_t kQueueFileCap = 4 * 1024 * 1024;

std::optional<std::filesystem::path> default_queue_file();
std::size_t event_size(const QueuedEvent& event);
// The event as {"name","day","props"} in that order, compact.
std::string event_text(const QueuedEvent& event);
// The file's text: in-flight then pending events, and the last snapshot day when there is one.
std::string queue_document(const Queue& queue);
struct PersistedQueue {
  std::vector<QueuedEvent> events;
  std::optional<std::string> last_snapshot_day;
};
// None when the text is unusable as a whole.
std::optional<PersistedQueue> parse_queue_document(std::string_view text);
// "YYYY-MM-DD" of a broken-down date.
std::string day_text(int year, int month, int day);
// "YYYY-MM-DD" of the UTC date of `unix_seconds`.
std::string utc_day(std::int64_t unix_seconds);
Queue load_queue(const std::optional<std::filesystem::path>& file, std::int64_t now_unix);
void enforce_queue_limits(Queue& queue);
bool claim_snapshot_day(Queue& queue, const std::string& day);
std::vector<QueuedEvent> take_batch(Queue& queue);
void batch_sent(Queue& queue);
void batch_failed(Queue& queue, std::vector<QueuedEvent> batch);
void clear_queue(Queue& queue);
// Writes the file through the atomic writer; the error text on failure (dirty is cleared first).
runtime::Status write_queue(Queue& queue);

// ---- recording ----

inline constexpr std::size_t kPropertyBudget = 1000;
inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::size_t kMaxChars = 64;
inline constexpr std::size_t kMaxArrayElements = 12;
inline constexpr int kMaxLevel = 4;

bool is_tracked_name(std::string_view name);
// The names a page may send; the rest are native code's alone.
bool is_page_name(std::string_view name);
Json sanitize_props(const Json& object, int level, std::size_t& budget);
std::optional<Json> sanitize_value(const Json& value, int level, std::size_t& budget);

// ---- state ----

using Clock = std::chrono::steady_clock;
using RunLater = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// Everything the state needs from outside; the defaults are the real ones.
struct Options {
  std::string app_version;
  std::string endpoint = default_endpoint();
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (tests)
  std::optional<std::filesystem::path> queue_file = default_queue_file();
  std::optional<std::filesystem::path> legacy_file = default_legacy_file();
  std::optional<std::string> country = country_from_environment();
  std::function<std::int64_t()> now_unix = system_unix_seconds;
  std::function<Clock::time_point()> now_monotonic = [] { return Clock::now(); };
  std::function<std::string()> local_day = local_day_today;
  RunLater run_later = run_later_on_pool;  // the delayed queue write
  std::function<void(std::string_view)> log = default_log;

  // The origin's endpoint path appended: "/v1/telemetry".
  static std::string endpoint_for(std::string_view origin);
  static std::string default_origin();  // the build's setting
  static std::string default_endpoint();
  static std::int64_t system_unix_seconds();
  static std::string local_day_today();  // local calendar date, TZ honoured
  static void run_later_on_pool(std::chrono::milliseconds delay, std::function<void()> fn);
  static void default_log(std::string_view line);
};

struct LockedState {
  std::string install_id;
  Source source = Source::app;
  bool enabled = true;
  bool onboarded = false;
  Queue queue;
};

struct Telemetry {
  Options options;
  runtime::Guarded<LockedState> inner;  // identity and queue
  Clock::time_point started;
  std::atomic<std::uint32_t> consecutive_failures{0};
  std::atomic<bool> send_in_flight{false};
  std::atomic<bool> persist_pending{false};
  std::once_flag client_once;
  std::unique_ptr<http::Client> client;  // built on first send; null when it cannot be built

  explicit Telemetry(Options o);
  ~Telemetry();
};

std::unique_ptr<Telemetry> new_telemetry(Options options);
// Creates the process-wide state once; later calls do nothing.
void init_telemetry(Options options);
// The process-wide state once created, else null. Never destroyed.
Telemetry* state();

Identity refresh_identity(Telemetry& t);
void track(Telemetry& t, std::string_view name, const Json& props);
void persist_if_dirty(Telemetry& t);
// Writes the queue now, with the state lock held by the caller; a failure is logged.
void persist_queue(Telemetry& t, Queue& queue);

// ---- sender ----

enum class Outcome { sent, refused, failed };
inline constexpr std::chrono::seconds kBaseInterval{300};
inline constexpr std::chrono::seconds kMaxInterval{1800};
inline constexpr std::chrono::seconds kBackgroundTimeout{10};
inline constexpr std::chrono::milliseconds kExitDeadline{2000};

std::chrono::seconds next_delay(std::uint32_t failures, const Bytes16& random);
Json batch_body(const std::string& install_id, const std::string& app_version,
                const std::optional<std::string>& country, const std::vector<QueuedEvent>& events);
Outcome classify_status(long status);
// One attempt: refresh, take the batch, post it, settle. Nothing when another attempt is in flight.
void send_attempt(Telemetry& t, std::chrono::milliseconds timeout);
void track_app_close(Telemetry& t);
// Sleeps and sends forever on a worker; started once.
void start_flush_loop();
// The exit's close sequence on the caller's thread, with one deadline: app_close, write, one send
// (its request bounded by what is left of the deadline), write. Returns when it has finished.
void close_on_exit(Telemetry& t, std::chrono::milliseconds deadline = kExitDeadline);

// ---- commands (each answers null before the state exists) ----

Json status_snapshot(Telemetry& t);
// The card's answer and the switch answer the status, with a `notice` member when the change kept a
// damaged settings file aside. Each fails with the settings file's reason when the choice could not
// be stored: the card or the switch then shows what is stored, and says why.
runtime::Result<Json> record_consent(Telemetry& t, bool enabled);
runtime::Result<Json> set_telemetry_enabled(Telemetry& t, bool enabled);
// A page's event: only the front end's own names are accepted.
void track_from_page(Telemetry& t, std::string_view name, const Json& props);

Json telemetry_status(Telemetry* t);
runtime::Result<Json> telemetry_consent(Telemetry* t, bool enabled);
runtime::Result<Json> telemetry_set_enabled(Telemetry* t, bool enabled);
Json telemetry_track(Telemetry* t, std::string_view name, const Json& props);

}  // namespace telemetry
