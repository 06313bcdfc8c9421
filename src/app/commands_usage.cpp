/*
 * Answers the page's requests about usage, budgets, exports and terminals, turning JSON arguments
 * into typed calls and their results back into JSON. A payload fetch takes the longest path: its
 * callbacks send out glance changes, usage snapshots and signs of progress, while the payload
 * itself is the command's answer. The fetch and the dock's glance command share one glance in the
 * app's state. Budgets are shown in the display currency, so reading or changing them first
 * settles its rate.
 */
#include "app/commands.h"
#include "app/commands_settings.h"
#include "cli/cli.h"
#include "fx/fx.h"
#include "platform/reveal.h"
#include "telemetry/telemetry.h"
#include "usage/budgets.h"
#include "usage/export.h"
#include "usage/payload.h"
#include "usage/refresh_plan.h"
#include "usage/terminals.h"

namespace app {
namespace {

constexpr const char* kGlanceEvent = "tallyfox://glance";
constexpr const char* kBudgetEvent = "tallyfox://budget-changed";
// A report run is writing: the popover keeps waiting for a long history instead of giving up.
constexpr const char* kUsageProgressEvent = "tallyfox://usage-progress";
constexpr const char* kUsd = "USD";

// For commands with nothing to tell but failure: success becomes JSON null, and an error is moved
// out of the status, which is taken by value for that.
runtime::Result<Json> null_or_error(runtime::Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}

// The display currency and its rate per US dollar; the rate may be fetched (and cached) here.
usage::CurrencyRate display_rate(AppState& state) {
  usage::CurrencyRate rate;
  std::string code = fx::configured_code();
  // For "USD" nothing is fetched and rate.rate keeps its default, so usd has to be looked at
  // first. With "EUR", usd is false and the rate comes from fetch_usd_rate.
  rate.usd = code == kUsd;
  if (!rate.usd) rate.rate = fx::fetch_usd_rate(state.fx_rates, code, exchange_rate_service(state));
  return rate;
}

}  // namespace

void register_usage_commands() {
  set_body("fetch_payload", [](Invocation& inv) -> runtime::Result<Json> {
    usage::FetchRequest req;
    req.period = inv.args["period"].get<std::string>();
    req.provider = inv.args["provider"].get<std::string>();
    // Throws when days is not an array of strings; nothing has been fetched or sent out by then.
    req.days = inv.args["days"].get<std::vector<std::string>>();
    req.scope = inv.args["scope"].get<std::string>();
    req.claude_config_source = opt_string(inv.args["claudeConfigSource"]);
    req.include_optimize = inv.args["includeOptimize"].get<bool>();
    usage::PayloadEffects effects;
    // A pointer to the state's own glance, not a copy: dock_glance reads the same object, and the
    // state must outlive the fetch.
    effects.glance = &inv.state->glance;
    effects.on_glance_changed = [](const usage::UsageGlance& g) {
      shell::emit(kGlanceEvent, usage::glance_to_json(g));
    };
    effects.on_snapshot = [](const Json& snapshot) {
      if (auto* t = telemetry::state()) telemetry::track(*t, "usage_snapshot", snapshot);
    };
    // The query as the page sent it, so each page knows which of its requests is alive.
    Json query{
        {"period", req.period},
        {"provider", req.provider},
        {"days", req.days},
        {"scope", req.scope},
        {"claudeConfigSource", req.claude_config_source ? Json(*req.claude_config_source) : Json(nullptr)}};
    // The callback owns its query, so it does not lean on this function's locals. Each call sends
    // the same query again, as a sign of life and not as a measure of progress.
    effects.on_tool_output = [query = std::move(query)] { shell::emit(kUsageProgressEvent, query); };
    return usage::fetch_payload(inv.state->cli, req, effects);
  });

  set_body("dock_glance",
           [](Invocation& inv) -> runtime::Result<Json> { return usage::dock_glance(inv.state->glance); });

  set_body("cli_status", [](Invocation& inv) -> runtime::Result<Json> {
    return cli::serialize_cli_status(cli::cli_status(inv.state->cli));
  });

  set_body("daily_budgets", [](Invocation& inv) -> runtime::Result<Json> {
    return usage::daily_budgets_object(usage::config_file_access(), display_rate(*inv.state));
  });

  set_body("set_daily_budget", [](Invocation& inv) -> runtime::Result<Json> {
    // The same access serves the write and the read after it, so the event is built from the
    // configuration that was just changed.
    auto access = usage::config_file_access();
    auto key = inv.args["key"].get<std::string>();
    // The write comes before the event, and a refusal returns here, so no window is told of a
    // budget that was not saved.
    if (auto ok = usage::set_budget_config(access, key, opt_number(inv.args["amount"])); !ok)
      return std::move(ok).take_error();
    // The event carries the whole budgets object and not just the changed key, so a listener can
    // replace what it shows without asking again.
    shell::emit(kBudgetEvent, usage::daily_budgets_object(access, display_rate(*inv.state)));
    return Json(nullptr);
  });

  set_body("export_usage", [](Invocation& inv) -> runtime::Result<Json> {
    auto path = usage::export_usage(inv.state->cli, inv.args["format"].get<std::string>(),
                                    inv.args["stamp"].get<std::string>(), platform::reveal_in_file_manager);
    if (!path) return std::move(path).take_error();
    // Failing to reveal the file does not fail the export: the path is still answered, with the
    // reason in revealError, which is null when there was none.
    return Json{{"path", path->path},
                {"displayPath", path->display_path},
                {"revealError", path->reveal_error ? Json(*path->reveal_error) : Json(nullptr)}};
  });

  set_body("open_terminal_command", [](Invocation& inv) -> runtime::Result<Json> {
    auto args = inv.args["args"].get<std::vector<std::string>>();
    // The arguments come from the page and end up in a terminal, so this test must stay ahead of
    // the launch.
    if (!usage::is_allowed_subcommand(args)) return runtime::fail("unsupported command");
    if (!inv.state) return runtime::fail("the application state is not available");
    return null_or_error(usage::open_cli_in_terminal(inv.state->cli, args));
  });

  set_body("open_claude_login", [](Invocation&) -> runtime::Result<Json> {
    return null_or_error(usage::open_claude_login_terminal());
  });

  set_body("terminals", [](Invocation&) -> runtime::Result<Json> { return usage::terminal_choices(); });

  set_body("usage_refresh_plan", [](Invocation& inv) -> runtime::Result<Json> {
    // Any JSON number is accepted for mode, and a fraction is cut off: 2.9 arrives as 2. A string
    // throws.
    return usage::usage_refresh_plan(inv.args["mode"].get<std::int64_t>(),
                                     inv.args["popoverOpen"].get<bool>());
  });
}

}  // namespace app
