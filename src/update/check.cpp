/*
 * Runs one update check at a time and builds the status from the cache, the command line tool and
 * the release list. The store route asks only the tool; the other routes also fetch the releases
 * unless the cached answer is fresh. New answers go back to the cache, and a failed fetch falls
 * back to the cached versions.
 */
#include "update/check.h"

#include <mutex>

#include "cli/cli.h"
#include "scrub/scrub.h"

namespace update {
namespace {

// Held for the whole check, network included, so a second caller waits and can then use the record
// the first one wrote.
std::mutex g_check_lock;

constexpr cli::Version kCliCheckGate{0, 9, 27};

std::optional<std::string> probe(const CheckSetup& setup, const cli::CliCommand& command) {
  if (setup.probe_version) return setup.probe_version(command);
  return cli::probe_cli_version(command).version;
}

void cache_write(const CheckSetup& setup, const Cached& record) {
  auto wrote = write_update_cache(setup.cache_path, record);
  // A failed write is only logged; the answer just obtained is still returned.
  if (!wrote) setup.log("tallyfox: failed to cache the update check: " + wrote.error());
}

}  // namespace

UpdateStatus run_update_check(bool force, const cli::CliCommand& command, const CheckSetup& setup) {
  std::lock_guard serial(g_check_lock);
  const auto now = setup.now();
  // No readable cache gives a time of 0 and no versions.
  const Cached cached = read_update_cache(setup.cache_path).value_or(Cached{});
  const bool fresh = is_fresh(force, cached.checked_at, now);

  if (setup.route == InstallRoute::store) {
    auto s = new_store_status(setup.current_version, setup.releases_page);
    auto result = check_cli_update(command, fresh, setup.tool_limits, setup.log);
    merge_cli_check(s, result, fresh, cached, setup.releases_page, setup.names->tag_prefix);
    if (!fresh && s.latest_cli_version && !s.checked_at) {
      std::uint64_t t = setup.now().value_or(0);  // when the answer came
      // This route learns no app version, so the record holds only the tool's.
      cache_write(setup, Cached{t, std::nullopt, s.latest_cli_version});
      s.checked_at = t;
    }
    return s;
  }

  auto s = new_direct_status(setup.current_version, setup.releases_page);
  s.install_route = setup.route;
  s.installed_cli_version = probe(setup, command);
  s.ready_to_install = setup.ready_to_install;

  // The tool is asked only when it is new enough to know the question.
  bool cli_ran = false;
  std::optional<std::string> cli_answer;
  if (s.installed_cli_version) {
    auto v = cli::parse_cli_version(*s.installed_cli_version);
    // The gate is inclusive: 0.9.27 itself is asked, 0.9.26 is not.
    if (v && *v >= kCliCheckGate) {
      cli_ran = true;
      auto result = check_cli_update(command, fresh, setup.tool_limits, setup.log);
      if (result) {
        s.installed_cli_version = result->installed;
        // A managed tool gets no latest version at all, not even the cached one.
        if (result->code == "managed")
          cli_answer = std::nullopt;
        else if (result->latest && !fresh)
          cli_answer = result->latest;
        else
          cli_answer = cached.latest_cli;
      } else {
        cli_answer = cached.latest_cli;
      }
    }
  }

  if (fresh) {
    s.latest_version = cached.latest;
    s.latest_cli_version = cli_ran ? cli_answer : cached.latest_cli;
    s.checked_at = cached.checked_at;
  } else if (auto list = fetch_releases(setup.releases)) {
    std::uint64_t t = setup.now().value_or(0);  // when the answer came, not when the check began
    auto latest = latest_app_from_releases(*list, *setup.names);
    // A tool that was not asked gets its latest version from the release list instead.
    auto latest_cli = cli_ran ? cli_answer : latest_cli_from_releases(*list);
    cache_write(setup, Cached{t, latest, latest_cli});
    s.latest_version = latest;
    s.latest_cli_version = latest_cli;
    s.checked_at = t;
  } else {
    s.latest_version = cached.latest;
    s.latest_cli_version = cli_ran ? cli_answer : cached.latest_cli;
    // A time of 0 means no check has succeeded, so it is left empty rather than shown as a date.
    // The cache is not written on this path, so a failed attempt does not count as a check.
    s.checked_at = cached.checked_at ? std::optional<std::uint64_t>(cached.checked_at) : std::nullopt;
    s.failure_stage = "check";
    s.error = scrub::scrub_secrets(list.error());
    setup.log("tallyfox: update check failed: " + *s.error);
  }
  // Runs last because it needs the versions, whichever of the three branches set them.
  finish_update_status(s, setup.releases_page, setup.names->tag_prefix);
  return s;
}

}  // namespace update
