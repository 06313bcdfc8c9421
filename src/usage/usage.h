#pragma once
// The usage commands' logic: the payload query, the export, the daily budgets, the refresh plan
// and the terminals. The app wires these to its commands.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/power.h"
#include "runtime/guarded.h"
#include "runtime/result.h"
#include "usage/data_paths.h"
#include "usage/glance.h"

namespace usage {

using Json = nlohmann::json;

// ---- payload ----

struct FetchRequest {
  std::string period, provider;
  std::vector<std::string> days;
  std::string scope;
  std::optional<std::string> claude_config_source;
  bool include_optimize = false;
};

inline constexpr std::uint64_t kIdleBeforeFirstPayload = 600;
inline constexpr std::uint64_t kIdleAfterFirstPayload = 45;

// Set once the first payload of this process has parsed; shortens later idle limits.
std::atomic<bool>& payload_seen();
std::uint64_t current_idle_limit();

bool is_day_stamp(std::string_view text);
runtime::Status validate_fetch_request(const FetchRequest& request);
std::vector<std::string> fetch_payload_args(const FetchRequest& request);
bool is_today_query(const FetchRequest& request);

// Standard output parsed as one JSON value ("CLI returned invalid JSON" otherwise).
runtime::Result<Json> parse_payload(std::string_view text);

// What happens after a payload parsed: the flag, the fingerprint, the glance (and its event).
struct PayloadEffects {
  GlanceSlot* glance = nullptr;
  std::function<void(const UsageGlance&)> on_glance_changed;
  std::function<void()> remember_fingerprint = remember_data_fingerprint;
  // The payload's `telemetrySnapshot` when it is an object; the receiver decides whether to keep it.
  std::function<void(const Json&)> on_snapshot;
};

runtime::Result<Json> fetch_payload(runtime::Guarded<cli::CliCommand>& cli_slot, const FetchRequest& request,
                                    const PayloadEffects& effects);
// The native work after the tool's run: parse, effects. Split out for the benchmark.
runtime::Result<Json> accept_payload(std::string_view stdout_text, const FetchRequest& request,
                                     const PayloadEffects& effects);

// ---- export ----

runtime::Status validate_export(const std::string& format, const std::string& stamp);
std::filesystem::path export_target(const std::filesystem::path& downloads, const std::string& format,
                                    const std::string& stamp);
using Reveal = std::function<runtime::Status(const std::filesystem::path&)>;
runtime::Result<std::string> export_usage(runtime::Guarded<cli::CliCommand>& cli_slot,
                                          const std::string& format, const std::string& stamp,
                                          const Reveal& reveal);

// ---- daily budgets ----

// The display currency's rate, as the exchange-rate part knows it: units per US dollar, none when
// unknown; `usd` when the display currency is the dollar itself.
struct CurrencyRate {
  bool usd = true;
  std::optional<double> rate;
};

// Access to the shared config document; the settings part owns its file and lock protocol.
struct ConfigAccess {
  std::function<Json()> read;                                              // lenient: {} on any trouble
  std::function<runtime::Status(const std::function<void(Json&)>&)> edit;  // locked read-modify-write
};

std::optional<double> read_config_number(const Json& config, const std::vector<std::string>& path);
// The edits as pure functions over the document.
void write_daily_budget(Json& config, std::optional<double> amount);
runtime::Status apply_budget(Json& config, const std::string& key, std::optional<double> amount);
bool is_budget_key(const std::string& key);

// The cost budget in the display currency; moves the older dollar member into budget.daily, but
// only when the conversion is known to be right (dollars, or a known rate).
std::optional<double> daily_cost_budget(const ConfigAccess& config, const CurrencyRate& rate);
Json daily_budgets_object(const ConfigAccess& config, const CurrencyRate& rate);
runtime::Status set_budget_config(const ConfigAccess& config, const std::string& key,
                                  std::optional<double> amount);

// ---- refresh plan ----

struct RefreshPlan {
  std::optional<std::uint64_t> interval_ms;
  platform::PowerStatus power;
  std::optional<std::string> skip_reason;
};

RefreshPlan plan_refresh(std::int64_t mode, bool popover_open, const platform::PowerStatus& power,
                         bool locked, bool display_off, const std::function<bool()>& data_unchanged);
Json refresh_plan_to_json(const RefreshPlan& plan);
// Over the live power state, session flags and fingerprint.
Json usage_refresh_plan(std::int64_t mode, bool popover_open);

// ---- terminals ----

struct TerminalKind {
  const char* id;
  const char* program;  // file name, looked up in the system program folders only
};
const std::vector<TerminalKind>& terminal_kinds();
// The system program folders terminals are looked for in (never PATH).
const std::vector<std::string>& terminal_folders();
// The full path of a terminal's program when installed in `folders`, else none.
std::optional<std::string> terminal_program(const TerminalKind& kind,
                                            const std::vector<std::string>& folders = terminal_folders());
Json terminal_choices(const std::vector<std::string>& folders = terminal_folders());

bool is_allowed_subcommand(const std::vector<std::string>& args);
// The argv that opens `elements` in the terminal, kept open after the command ends.
std::vector<std::string> terminal_argv(const std::string& kind_id, const std::string& terminal_path,
                                       const std::vector<std::string>& elements);
// The terminal to use: the stored preference when installed, else the first installed one.
std::optional<std::pair<std::string, std::string>> choose_terminal(
    const std::optional<std::string>& preference,
    const std::vector<std::string>& folders = terminal_folders());

runtime::Status open_terminal(const cli::CliCommand& command, const std::vector<std::string>& args);
runtime::Status open_cli_in_terminal(runtime::Guarded<cli::CliCommand>& cli_slot,
                                     const std::vector<std::string>& args);
runtime::Status open_claude_login_terminal();

}  // namespace usage

namespace usage {

// config.json in the shared folder, written under its ".config.lock" file as the tool expects.
// Stands in until the settings part offers its own writer; same file, same lock protocol.
ConfigAccess config_file_access();

}  // namespace usage
