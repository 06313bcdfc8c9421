#pragma once
// check_updates' body: the tool's version and own update check, the releases list at most every
// 48 hours (unless forced), the cache, and the reply.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/command.h"
#include "update/cache.h"
#include "update/releases.h"
#include "update/status.h"
#include "update/tool.h"

namespace update {

struct CheckSetup {
  std::string current_version;
  InstallRoute route = InstallRoute::manual;  // store: only the tool is asked
  std::string releases_page;
  const Names* names = &linux_names();
  std::optional<std::filesystem::path> cache_path;
  ReleasesQuery releases;
  ToolLimits tool_limits;
  bool ready_to_install = false;
  std::function<std::optional<std::uint64_t>()> now = unix_now;
  std::function<void(const std::string&)> log = [](const std::string&) {};
  // The tool's "--version" text, none when it cannot run.
  std::function<std::optional<std::string>(const cli::CliCommand&)> probe_version;
};

// Checks run one at a time in the process (every window's store asks on its own).
UpdateStatus run_update_check(bool force, const cli::CliCommand& command, const CheckSetup& setup);

}  // namespace update
