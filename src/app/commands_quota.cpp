#include "app/commands.h"
#include "app/commands_settings.h"
#include "app/state.h"
#include "cli/cli.h"
#include "dock/prefs.h"
#include "plan/plan.h"
#include "settings/provider_keys.h"

namespace app {
namespace {

// The quota run lock, its reply cache and the pace history live for the whole run.
plan::QuotaService& quota_service() {
  static plan::QuotaService service;
  return service;
}

}  // namespace

void forget_quota_reply() { plan::forget_quota_reply(quota_service()); }

void register_quota_commands() {
  set_body("dock_quota", [](Invocation& inv) -> runtime::Result<Json> {
    plan::DockQuotaDeps deps;
    deps.cli = &inv.state->cli;
    deps.separate_profiles = [] {
      return plan::separate_profiles(dock::read_dock_prefs(dock::dock_prefs_path()));
    };
    deps.env = [] { return settings::provider_key_env(); };
    deps.run = cli::run_cli_with_watchdog;
    deps.effects = plan::default_quota_effects();
    return plan::dock_quota(quota_service(), deps);
  });

  set_body("plan_usage", [](Invocation& inv) -> runtime::Result<Json> {
    plan::PlanUsageDeps deps;
    deps.read_credentials = [] { return plan::read_claude_credentials(plan::default_credential_sources()); };
    Endpoints endpoints = endpoints_of(*inv.state);
    plan::OAuthEndpoint endpoint = plan::default_oauth_endpoint();
    endpoint.origin = endpoints.oauth;
    endpoint.ca_file = endpoints.ca_file;
    deps.fetch = [endpoint](const std::string& token) { return plan::fetch_oauth_usage(endpoint, token); };
    deps.snapshot_lock = &inv.state->plan_usage_lock;
    return plan::plan_usage(deps);
  });
}

}  // namespace app
