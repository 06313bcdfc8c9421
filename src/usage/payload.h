#pragma once
// The usage payload: the tool's query for one period, provider and scope, its run under the idle
// limit, and what follows a payload that parsed (the flag, the fingerprint, the glance).
#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "runtime/guarded.h"
#include "runtime/result.h"
#include "usage/data_paths.h"
#include "usage/glance.h"

namespace usage {

using Json = nlohmann::json;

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
  // The tool is writing while it works (at most once a second, on the run's thread).
  std::function<void()> on_tool_output;
};

runtime::Result<Json> fetch_payload(runtime::Guarded<cli::CliCommand>& cli_slot, const FetchRequest& request,
                                    const PayloadEffects& effects);
// The native work after the tool's run: parse, effects. Split out for the benchmark.
runtime::Result<Json> accept_payload(std::string_view stdout_text, const FetchRequest& request,
                                     const PayloadEffects& effects);

}  // namespace usage
