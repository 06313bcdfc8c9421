// `dock_quota`: every assistant's quota from the tool's "quota" subcommand, one run at a time,
// a reply reused for up to 10 s (until the stored keys change), passed through the pace and
// alert pass.
#include "plan/plan.h"
#include "scrub/scrub.h"

namespace plan {
namespace {

constexpr const char* kInvalidJson = "CLI returned invalid JSON: ";

json::Value unavailable(const std::string& message) {
  // The runner's text and the reader's excerpt quote the tool's output: mask secrets in it.
  return json::Value{{"state", "unavailable"}, {"message", scrub::scrub_secrets(message)}};
}

}  // namespace

bool separate_profiles(const json::Value& dock_prefs) {
  if (!dock_prefs.is_object()) return false;
  auto it = dock_prefs.find("claudeProfiles");
  return it != dock_prefs.end() && it->is_string() && it->get<std::string>() == "separate";
}

json::Value quota_reply_from_run(const runtime::Result<std::string>& run) {
  if (!run) {
    const std::string& e = run.error();
    if (e.find("unknown command") != std::string::npos || e.find("unknown option") != std::string::npos)
      return json::Value{{"state", "cliOutdated"}};
    return unavailable(e);
  }
  auto parsed = json::parse_strict(*run);
  if (!parsed) return unavailable(kInvalidJson + parsed.error());
  json::Value providers = json::Value::array();
  json::Value profiles = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("providers"); it != parsed->end()) providers = *it;
    if (auto it = parsed->find("claudeProfiles"); it != parsed->end()) profiles = *it;
  }
  return json::Value{
      {"state", "ready"}, {"providers", std::move(providers)}, {"claudeProfiles", std::move(profiles)}};
}

std::optional<json::Value> cached_quota_reply(QuotaService& service, bool separate,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(service.cache_mutex);
  if (!service.cache || service.cache->separate != separate) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - service.cache->stored);
  if (age > kQuotaCacheMaxAge) return std::nullopt;
  return service.cache->reply;
}

runtime::Result<json::Value> dock_quota(QuotaService& service, const DockQuotaDeps& deps) {
  const bool separate = deps.separate_profiles();
  if (auto hit = cached_quota_reply(service, separate, deps.clock())) return std::move(*hit);

  std::lock_guard run_lock(service.fetch_lock);
  // A run that held the lock meanwhile may have stored a fresh reply: share it.
  if (auto hit = cached_quota_reply(service, separate, deps.clock())) return std::move(*hit);

  auto command = deps.cli->copy();
  if (!command) return std::move(command).take_error();
  std::uint64_t generation = 0;
  {
    std::lock_guard cache_lock(service.cache_mutex);
    generation = service.keys_generation;
  }
  std::vector<std::string> args{"quota", "--format", "json"};
  if (separate) args.push_back("--claude-profiles");
  json::Value reply = quota_reply_from_run(deps.run(*command, args, deps.env(), kQuotaIdleSeconds));
  if (reply["state"] == "ready") process_quota_reply(reply["providers"], service.history, deps.effects);

  std::lock_guard cache_lock(service.cache_mutex);
  if (generation == service.keys_generation)
    service.cache = QuotaService::Entry{deps.clock(), separate, reply};
  return reply;
}

void forget_quota_reply(QuotaService& service) {
  std::lock_guard lock(service.cache_mutex);
  service.cache.reset();
  ++service.keys_generation;
}

}  // namespace plan
