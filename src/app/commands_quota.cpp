#include "app/commands.h"
#include "app/commands_settings.h"
#include "app/state.h"
#include "cli/cli.h"
#include "dock/prefs.h"
#include "plan/plan.h"
#include "platform/secret_store.h"
#include "settings/provider_keys.h"
#include "shell/shell.h"

namespace app {
namespace {

// Heard by the views: the keyring's keys can be read again after a read went without them (it
// came up late, or was unlocked), so what they show lacked the keys only it holds.
constexpr const char* kKeyringAnswered = "tallyfox://keyring-answered";
// Beside a ready reply read while the keyring stayed locked: the keys it holds were not given to
// the tool, so a provider "without a key" may have one there. Each view adds the step that unlocks
// it from there.
constexpr const char* kKeyringLockedMember = "keyringLocked";
constexpr const char* kKeyringLockedText =
    "The keyring stayed locked, so the API key kept in it could not be read.";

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
    auto reply = plan::dock_quota(quota_service(), deps);
    // Said while it holds: a keyring unlocked meanwhile is read by the next run.
    if (reply && (*reply)["state"] == "ready" && platform::secret_read_stayed_locked())
      (*reply)[kKeyringLockedMember] = kKeyringLockedText;
    return reply;
  });
  platform::when_keyring_answers([] {
    forget_quota_reply();
    shell::emit(kKeyringAnswered, nullptr);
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
