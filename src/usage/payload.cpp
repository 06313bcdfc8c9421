/*
 * Builds the tool's command line for a usage query, runs it and turns its output into JSON.
 * fetch_payload copies the command, validates the request, runs the tool and hands the output to
 * accept_payload, which parses it and then triggers the optional effects. A process-wide flag, set
 * by the first payload that parses, selects the idle limit for later runs.
 */
#include "usage/payload.h"

#include "cli/cli.h"
#include "usage/payload_parser.h"

namespace usage {
namespace {

constexpr const char* kInvalidToken = "invalid period/provider/scope argument";
constexpr const char* kInvalidDay = "invalid day argument";
constexpr const char* kInvalidConfig = "invalid claude config argument";
constexpr const char* kInvalidJson = "CLI returned invalid JSON";

}  // namespace

std::atomic<bool>& payload_seen() {
  static std::atomic<bool> seen{false};
  return seen;
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::uint64_t current_idle_limit() {
  return payload_seen().load(std::memory_order_relaxed) ? kIdleAfterFirstPayload : kIdleBeforeFirstPayload;
}

// Checks the shape only: four digits, two and two, joined by hyphens. The length test comes first
// so the fixed indexes stay in range.
bool is_day_stamp(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

runtime::Status validate_fetch_request(const FetchRequest& r) {
  for (const auto* token : {&r.period, &r.provider, &r.scope})
    if (!cli::is_safe_arg(*token)) return runtime::fail(kInvalidToken);
  for (const auto& d : r.days)
    if (!is_day_stamp(d)) return runtime::fail(kInvalidDay);
  if (r.claude_config_source && !cli::is_safe_arg(*r.claude_config_source))
    return runtime::fail(kInvalidConfig);
  return {};
}

std::vector<std::string> fetch_payload_args(const FetchRequest& r) {
  std::vector<std::string> args{"status",   "--format", "menubar-json", "--provider",
                                r.provider, "--scope",  r.scope};
  // Explicit days take precedence over the period, which is then not sent. One day goes out as
  // --day, several as a single comma-joined --days value.
  if (r.days.size() == 1) {
    args.insert(args.end(), {"--day", r.days.front()});
  } else if (r.days.size() > 1) {
    std::string joined;
    for (std::size_t i = 0; i < r.days.size(); ++i) joined += (i ? "," : "") + r.days[i];
    args.insert(args.end(), {"--days", joined});
  } else {
    args.insert(args.end(), {"--period", r.period});
  }
  if (r.claude_config_source) args.insert(args.end(), {"--claude-config-source", *r.claude_config_source});
  if (!r.include_optimize) args.push_back("--no-optimize");
  return args;
}

// Listing any day makes this false, even when the period is "today", so such a payload leaves
// today's totals in the glance alone.
bool is_today_query(const FetchRequest& r) {
  return r.period == "today" && r.provider == "all" && r.scope == "local" && r.days.empty();
}

runtime::Result<Json> parse_payload(std::string_view text) {
  auto value = read_payload_json(text);
  if (!value) return runtime::fail(kInvalidJson);
  return std::move(*value);
}

runtime::Result<Json> accept_payload(std::string_view stdout_text, const FetchRequest& request,
                                     const PayloadEffects& effects) {
  auto parsed = parse_payload(stdout_text);
  if (!parsed) return parsed;
  // Set only after a successful parse, so output that is not valid JSON leaves the long first
  // limit in force.
  payload_seen().store(true, std::memory_order_relaxed);
  if (effects.remember_fingerprint) effects.remember_fingerprint();
  if (effects.glance) {
    if (auto changed = update_glance(*effects.glance, *parsed, is_today_query(request));
        changed && effects.on_glance_changed)
      effects.on_glance_changed(*changed);
  }
  // A payload that is not an object is still returned as a success; it just has no snapshot to
  // pass on.
  if (effects.on_snapshot && parsed->is_object()) {
    if (auto snapshot = parsed->find("telemetrySnapshot"); snapshot != parsed->end() && snapshot->is_object())
      effects.on_snapshot(*snapshot);
  }
  return parsed;
}

runtime::Result<Json> fetch_payload(runtime::Guarded<cli::CliCommand>& cli_slot, const FetchRequest& request,
                                    const PayloadEffects& effects) {
  auto command = cli_slot.copy();
  // An unusable slot is reported before the request is looked at, and neither failure starts the
  // tool.
  if (!command) return std::move(command).take_error();
  if (auto ok = validate_fetch_request(request); !ok) return std::move(ok).take_error();
  cli::RunLimits limits;
  limits.idle_seconds = current_idle_limit();
  limits.on_output = effects.on_tool_output;
  auto out = cli::run_cli(*command, fetch_payload_args(request), {}, limits);
  if (!out) return std::move(out).take_error();
  return accept_payload(*out, request, effects);
}

}  // namespace usage
