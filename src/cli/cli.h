#pragma once
// Finding, running and probing the TallyFox command-line tool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "platform/process.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace cli {

// ---- discovery ----

// Not empty, only ASCII letters, digits, space and ( ) - . / : \ _ , and no leading "-" so a value
// can never be read as an option of the program it is passed to.
bool is_safe_arg(std::string_view text);
// The character rule alone (for the words of the override variable, which may be options).
bool is_safe_word(std::string_view text);

// Every existing file named one of `names` in the program folders, folder order first, no
// duplicates: PATH, the Node.js package-manager folders, then the PATH values stored in
// ~/.config/environment.d and /etc/environment.
std::vector<std::string> find_on_search_path(const std::vector<std::string>& names);

// The folders find_on_search_path looks in, in order (absolute ones only, duplicates kept).
std::vector<std::string> search_folders();

// PATH entries from environment.d/*.conf or /etc/environment text, expanded by environment.d's
// rule ("$VAR", "${VAR}", "${VAR:-default}", "${VAR:+alternative}"); a reference to a variable
// that is not set stays as written.
std::vector<std::string> path_entries_from_env_file(std::string_view text);

// The override (TALLYFOX_BIN), the search hits, then the desktop app's stored path; no duplicates.
std::vector<CliCommand> cli_candidates();
CliCommand resolve_cli_command();

// The texts for a tool that cannot be started (errno of the failed start).
std::string cli_not_found_message(const std::string& program, int error);
inline std::string cli_spawn_error_message(const std::string& program, int error) {
  return cli_not_found_message(program, error);
}
// True for a text of cli_not_found_message: the tool is missing (or cannot be started) rather
// than failing.
bool is_cli_not_found_message(std::string_view text);

// ---- runner ----

inline constexpr std::uint64_t kIdleLimitSeconds = 600;    // no output for this long ends the run
inline constexpr std::uint64_t kTotalLimitSeconds = 900;   // nor may a run last longer
inline constexpr std::uint64_t kProbeIdleSeconds = 20;     // the version probe's idle limit
inline constexpr std::chrono::seconds kStopGrace{5};       // SIGTERM, then SIGKILL after this
inline constexpr std::chrono::seconds kDrainAfterExit{2};  // pipes read on after the child ended
inline constexpr std::size_t kStdoutCapBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kVersionLineCap = 256;  // what the version probe reads at most
inline constexpr std::chrono::seconds kOutputSignalEvery{1};

struct RunLimits {
  std::uint64_t idle_seconds = kIdleLimitSeconds;
  std::uint64_t total_seconds = kTotalLimitSeconds;
  std::chrono::milliseconds grace{kStopGrace};
  std::chrono::milliseconds drain{kDrainAfterExit};
  std::size_t stdout_cap = kStdoutCapBytes;
  // Told, at most once every kOutputSignalEvery and on the run's own thread, that the tool is
  // writing (progress lines or its answer): a caller may pass on that a long run is alive.
  std::function<void()> on_output;
};

// Runs the tool with `args` after its leading arguments, TALLYFOX_PROGRESS=1 then `env` set,
// and answers its standard output (UTF-8, invalid bytes replaced) or one error text.
runtime::Result<std::string> run_cli(const CliCommand& command, const std::vector<std::string>& args,
                                     const platform::EnvPairs& env, const RunLimits& limits);
// Like run_cli, but answers only the first line of standard output (leading blank lines skipped,
// trimmed), reading at most `cap` bytes of it: the rest is never read. Once the line is in, the
// tool has a moment to end on its own and is then stopped, the line standing.
runtime::Result<std::string> run_cli_first_line(const CliCommand& command,
                                                const std::vector<std::string>& args,
                                                const platform::EnvPairs& env, const RunLimits& limits,
                                                std::size_t cap);
runtime::Result<std::string> run_cli_with_watchdog(const CliCommand& command,
                                                   const std::vector<std::string>& args,
                                                   const platform::EnvPairs& env, std::uint64_t idle_seconds);

// Error output without "TALLYFOX_PROGRESS " lines, trimmed.
std::string strip_progress_lines(std::string_view text);
// "exit code: N", or "0x…" for a code with its highest bit set.
std::string exit_status_text(std::uint32_t code);
std::string cli_update_timeout_message(std::uint64_t seconds);
// The first line with something on it, trimmed (the whole text when it has no line break).
std::string_view first_line_of(std::string_view bytes);
// The bytes without a character cut short at their end.
std::string_view whole_utf8_prefix(std::string_view bytes);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// ---- version probe and status ----

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
inline constexpr Version kMinVersion{0, 9, 9};

struct CliStatus {
  bool found = false;
  std::string program;
  std::optional<std::string> version;
  bool compatible = false;
  std::optional<std::string> error;
};

std::optional<std::uint32_t> parse_version_number(std::string_view text);
std::optional<Version> parse_cli_version(std::string_view text);
std::vector<std::string> cli_failure_lines(const std::vector<CliStatus>& statuses);
nlohmann::json serialize_cli_status(const CliStatus& status);

// `found` only for a tool that ran and whose first line reads as a version; any other answer is
// a failing tool, its error quoting the start of what it printed.
CliStatus probe_cli_version(const CliCommand& command);
// The same under given limits (the probe's own: idle kProbeIdleSeconds, the runner's total).
CliStatus probe_cli_version(const CliCommand& command, const RunLimits& limits);
// Probes every candidate in order; adopts the first that runs into `slot` (left alone when poisoned).
CliStatus cli_status(runtime::Guarded<CliCommand>& slot);
// The same over a given candidate list (empty: the default invocation).
CliStatus cli_status_of(std::vector<CliCommand> candidates, runtime::Guarded<CliCommand>& slot);

}  // namespace cli
