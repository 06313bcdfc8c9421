#pragma once
// The command-line tool's own update check and self-update: one JSON value per line on its
// standard output, read while it runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "runtime/result.h"
#include "update/cache.h"
#include "update/status.h"

namespace update {

struct ToolLimits {
  std::chrono::milliseconds total{std::chrono::seconds{900}};        // the whole run, start to exit
  std::chrono::milliseconds after_output{std::chrono::seconds{10}};  // exit and drain once stdout ends
  std::chrono::milliseconds grace{std::chrono::seconds{5}};
  std::size_t stderr_cap = 262144;
};

// Runs the tool with `args` after its leading arguments in a process group of its own; calls
// `on_line` for every stdout line (without its line end) in order. Stops the group when the total
// limit passes, or when the tool has not exited and drained 10 s after its output ended.
// Fails with the start error, the timeout text, or a line that is not UTF-8.
runtime::Status run_tool_lines(const cli::CliCommand& command, const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_line,
                               const ToolLimits& limits);

struct CliCheckResult {
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  std::string code;
};

std::optional<CliCheckResult> parse_cli_check_result(const std::vector<nlohmann::json>& values);

// "update --check [--local] --cli --json"; never fails: failures are logged through `log`.
std::optional<CliCheckResult> check_cli_update(const cli::CliCommand& command, bool local,
                                               const ToolLimits& limits,
                                               const std::function<void(const std::string&)>& log);

// Folds a result into a store-route status.
void merge_cli_check(UpdateStatus& status, const std::optional<CliCheckResult>& result, bool fresh,
                     const Cached& cached, std::string_view releases_page, std::string_view tag_prefix);

// One progress line as it may reach the page: an object of type "step" or "result" with its
// "message" and "command" scrubbed; none otherwise.
std::optional<nlohmann::json> sanitize_cli_event(std::string_view line);

inline constexpr std::string_view kUpdateRunning = "An update is already running.";
inline constexpr std::string_view kNoResult = "The CLI did not report a result.";

// The self-update: "update --cli --desktop --json", one run per process at a time. Each accepted
// line goes to `emit` in order. Errors come back scrubbed.
runtime::Status update_cli(const cli::CliCommand& command,
                           const std::function<void(const nlohmann::json&)>& emit,
                           const ToolLimits& limits = {});

}  // namespace update
