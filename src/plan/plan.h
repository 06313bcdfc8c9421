#pragma once
// The subscription quota: the Claude sign-in and its OAuth usage windows (`plan_usage`), the plan
// tier label, the snapshot history of past periods, and the quota of every assistant from the
// command-line tool (`dock_quota`) with its pace and crossing alerts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "json/json.h"
#include "platform/process.h"
#include "quota_pace/quota_pace.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace plan {

using SystemTime = std::chrono::system_clock::time_point;

// ---- plan tiers ----

// The short display name of the plan ("Pro", "Max 5x", "Team Premium"...); never empty.
std::string plan_tier_label(const std::optional<std::string>& subscription_type,
                            const std::optional<std::string>& rate_limit_tier);

// ---- timestamps of the snapshot history ----

// "2026-03-05T07:08:09Z": whole seconds in UTC; a time before 1970 counts as 1970-01-01.
std::string format_utc_timestamp(SystemTime t);
// The endpoint's reset times, read leniently at fixed byte positions; whole seconds.
std::optional<std::int64_t> parse_timestamp(std::string_view s);

// ---- credentials ----

struct ClaudeCredentials {
  std::optional<double> expires_at;
  std::string access_token;  // trimmed, never empty
  std::optional<std::string> rate_limit_tier;
  std::optional<std::string> subscription_type;
};

inline constexpr const char* kCredentialsSymlink = "credentials file is a symlink; refusing to read it";
inline constexpr const char* kCredentialsTooLarge = "credentials file is unexpectedly large";
inline constexpr const char* kCredentialsUnreadable = "failed to read Claude credentials";
inline constexpr const char* kCredentialsMalformed = "Claude credentials are malformed";

// No credentials (nullopt), the credentials, or one of the four texts above.
using CredentialsRead = runtime::Result<std::optional<ClaudeCredentials>>;

CredentialsRead read_credentials_file(const std::filesystem::path& path);
// The sign-in document's rules alone (strict: one document, no repeated key, typed members).
CredentialsRead parse_credentials(std::string_view bytes);

// The candidate with the greatest expiry; the earliest wins a tie, a missing expiry is lowest.
ClaudeCredentials freshest_credentials(ClaudeCredentials first, const std::vector<ClaudeCredentials>& more);

// At most one WSL scan at a time: the running scan's id and start are claimed together, so no
// caller can read the start of a claim that is still being made.
class ScanSlot {
 public:
  // A new scan's id, or 0 while a scan younger than `limit` holds the slot. An older scan is
  // taken over (a hung lister must not keep WSL off for the rest of the run); its result is dropped.
  std::uint64_t claim(std::chrono::milliseconds limit);
  // Frees the slot if `id` still holds it.
  void release(std::uint64_t id);
  bool busy() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t id_ = 0;  // 0: free
  std::uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point started_;
};

// WSL distributions, as far as the scan needs them. Linux has no WSL, so production passes none;
// the scan logic is kept behind this seam.
struct WslSeam {
  // wsl.exe --list --quiet [--running]: its standard output, or none when it failed.
  std::function<std::optional<std::string>(bool include_stopped)> list_distros;
  std::vector<std::filesystem::path> share_roots;  // the two shares, in the order they are tried
  std::chrono::milliseconds wait{5000};            // how long a caller waits for a scan
  std::chrono::milliseconds scan_limit{10000};     // after this a scan counts as stopped
  std::shared_ptr<ScanSlot> slot;                  // none: the process-wide one
};

enum class WslSetting { off, running, all };
// TALLYFOX_WSL trimmed and lower-cased: "off", "all", anything else the running distributions.
WslSetting wsl_setting(const char* value);

// wsl.exe's listing: UTF-16 LE when it holds a zero byte, else UTF-8.
std::string decode_wsl_listing(std::string_view bytes);
std::vector<std::string> parse_wsl_distros(std::string_view text);
bool is_valid_distro_name(std::string_view name);
// Sub-folders that are real folders (links skipped), in listing order.
std::vector<std::filesystem::path> list_home_dirs(const std::filesystem::path& folder);
std::vector<ClaudeCredentials> scan_wsl_credentials(const WslSeam& seam, bool include_stopped);

struct CredentialSources {
  std::optional<std::filesystem::path> home;
  std::optional<WslSeam> wsl;
  WslSetting setting = WslSetting::running;
};
// The home folder, no WSL, and the setting from the environment.
CredentialSources default_credential_sources();
CredentialsRead read_claude_credentials(const CredentialSources& sources);
// True while a WSL scan thread is counted as running (in the process-wide slot).
bool wsl_scan_in_progress();

// ---- OAuth usage request ----

struct UsageWindow {
  std::optional<double> utilization;
  std::optional<std::string> resets_at;
};

struct UsageResponse {
  std::optional<UsageWindow> five_hour, seven_day, seven_day_opus, seven_day_sonnet;
};

struct UsageError {
  enum class Kind { unauthorized, http, other } kind = Kind::other;
  std::uint16_t status = 0;
  std::string excerpt;  // http: "" or ": " + the body's first characters
  std::string message;  // other: the finished text
};

using UsageResult = std::variant<UsageResponse, UsageError>;

inline constexpr const char* kUnauthorized = "Claude session is no longer authorized";
inline constexpr std::size_t kExcerptChars = 200;

// Where the request goes: the Claude API origin and the trust anchors.
struct OAuthEndpoint {
  std::string origin;                            // "https://host[:port]"
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor; the system store otherwise
  std::chrono::milliseconds timeout{60000};      // the whole request
};

// The configured Claude API origin with the system's trust store.
OAuthEndpoint default_oauth_endpoint();

std::string body_excerpt(std::string_view text, std::size_t limit);
std::string usage_error_text(const UsageError& error);
// The decoder of a 2xx body; the error is the reader's description.
runtime::Result<UsageResponse> decode_usage_response(std::string_view body);
UsageResult fetch_oauth_usage(const OAuthEndpoint& endpoint, const std::string& access_token);

// ---- subscription snapshots ----

struct Snapshot {
  std::string window_key;
  double percent = 0;
  std::string resets_at;
  std::string captured_at;
  std::optional<double> effective_tokens;
  bool operator==(const Snapshot&) const = default;
};

inline constexpr const char* kSnapshotsFile = "subscription-snapshots.json";

std::optional<std::filesystem::path> snapshots_path();
std::string serialize_snapshots(const std::vector<Snapshot>& list);
// Any fault anywhere gives none (the whole file counts as empty).
std::optional<std::vector<Snapshot>> parse_snapshots(std::string_view text);
std::vector<Snapshot> load_snapshots();
void record_snapshot(const std::string& key, double percent, const std::string& resets_at, SystemTime now);
std::optional<double> previous_final(const std::string& key, const std::string& resets_at);

// ---- plan usage ----

inline constexpr const char* kRefreshingSession =
    "Claude is refreshing its session. This clears itself once Claude Code renews the token; run "
    "`claude login` if it persists.";

struct PlanUsageDeps {
  std::function<CredentialsRead()> read_credentials;
  std::function<UsageResult(const std::string& token)> fetch;
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::mutex* snapshot_lock = nullptr;  // the app's plan_usage_lock
};

// Always a reply: "ok", "no_credentials" or "failed".
json::Value plan_usage(const PlanUsageDeps& deps);

// ---- quota alerts ----

struct QuotaWindowRecord {
  std::optional<double> used_pct;
  std::optional<double> resets_at;
  std::optional<double> runs_out_at;
  std::string name;
  std::string label;
};

struct QuotaCrossing {
  enum class Kind { runs_out, warning, limit } kind = Kind::warning;
  std::string name;
  std::string label;
  std::uint32_t warning_percent = 80;
  std::optional<double> runs_out_at;
  std::optional<double> resets_at;
};

// RFC 3339 date-time to seconds since 1970, truncated to whole milliseconds.
std::optional<double> parse_rfc3339_ms(std::string_view text);
// T rounded to whole milliseconds, "2025-06-13T14:30:05.250Z"; none when it cannot be written.
std::optional<std::string> format_rfc3339_ms(double seconds);
bool is_watched_window(std::string_view provider_id, std::string_view label);
std::string quota_period_key(const QuotaWindowRecord& record);
// "%H:%M" on the same local date as now, else "%a %H:%M" with an English weekday.
std::string format_reset_time(double instant, double now);

struct CrossingsFound {
  std::set<std::string> fired;
  std::vector<QuotaCrossing> crossings;
};
CrossingsFound detect_quota_crossings(const std::vector<QuotaWindowRecord>& records,
                                      std::set<std::string> fired, std::uint32_t warn);

struct StoredCrossings {
  std::vector<QuotaCrossing> crossings;  // to notify, whether or not the fired set could be written
  // Why the fired set now lives in memory only, on the first store that could not write it; a
  // restart forgets it.
  std::optional<std::string> unkept;
};
// Through status.json's one writer; answers the crossings to notify.
StoredCrossings store_quota_crossings(const std::vector<QuotaWindowRecord>& records, std::uint32_t warn);

// "quotaCrossingAlerts" (default true) and "quotaWarningPercent" (70, 80 or 90; default 80).
struct AlertSettings {
  bool alerts = true;
  std::uint32_t warning_percent = 80;
};
AlertSettings alert_settings(const json::Value& windows_settings);

// What the pass touches outside itself, passed in so tests can watch it.
struct QuotaEffects {
  std::function<double()> now;  // seconds since 1970, whole milliseconds
  std::function<runtime::Status(const std::string& title, const std::optional<std::string>& body)> notify;
  std::function<json::Value()> read_settings;
  std::function<StoredCrossings(const std::vector<QuotaWindowRecord>&, std::uint32_t)> store_crossings =
      store_quota_crossings;
  std::function<void(std::string_view)> log;
};
QuotaEffects default_quota_effects();

// Adds pace keys to watched windows, stores crossings and notifies them.
void process_quota_reply(json::Value& providers, quota_pace::SharedHistory& history,
                         const QuotaEffects& effects);

// ---- dock quota ----

inline constexpr std::uint64_t kQuotaIdleSeconds = 45;
inline constexpr std::chrono::seconds kQuotaCacheMaxAge{9};

// One per app (tests make their own): the run lock, the reply cache and the pace history.
struct QuotaService {
  std::mutex fetch_lock;
  std::mutex cache_mutex;
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    bool separate = false;
    json::Value reply;
  };
  std::optional<Entry> cache;
  // Counts the key changes: a run that started before one read the old keys, so its reply is
  // answered to its caller but never cached.
  std::uint64_t keys_generation = 0;
  quota_pace::SharedHistory history;
};

struct DockQuotaDeps {
  runtime::Guarded<cli::CliCommand>* cli = nullptr;
  std::function<bool()> separate_profiles;  // read afresh on every call
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<platform::EnvPairs()> env;
  std::function<runtime::Result<std::string>(const cli::CliCommand&, const std::vector<std::string>&,
                                             const platform::EnvPairs&, std::uint64_t)>
      run;
  QuotaEffects effects;
};

// True when the dock preferences hold "claudeProfiles": "separate".
bool separate_profiles(const json::Value& dock_prefs);
// The reply for one finished run (before the pace pass): "ready", "cliOutdated" or "unavailable".
json::Value quota_reply_from_run(const runtime::Result<std::string>& run);
std::optional<json::Value> cached_quota_reply(QuotaService& service, bool separate,
                                              std::chrono::steady_clock::time_point now);
// Fails only with the poisoned-lock text.
runtime::Result<json::Value> dock_quota(QuotaService& service, const DockQuotaDeps& deps);
// The stored provider keys changed: the next call runs the tool with the new ones.
void forget_quota_reply(QuotaService& service);

}  // namespace plan
