#include <signal.h>
#include <string.h>

#include <sstream>

#include "cli/cli.h"
#include "runtime/secrets.h"
#include "runtime/utf8.h"
#include "scrub/scrub.h"
#include "settings/provider_keys.h"

namespace cli {
namespace {

constexpr const char* kProgressVar = "TALLYFOX_PROGRESS";
constexpr const char* kProgressPrefix = "TALLYFOX_PROGRESS ";
constexpr auto kTick = std::chrono::milliseconds{500};
constexpr std::size_t kStderrCap = 262144;
constexpr std::uint32_t kHighBit = 0x80000000u;

// The longest run of seconds a duration can hold without overflowing the clock's type.
std::chrono::milliseconds seconds_to_ms(std::uint64_t s) {
  constexpr std::uint64_t kMax = 1ull << 40;
  return std::chrono::milliseconds{static_cast<std::int64_t>(std::min(s, kMax) * 1000)};
}

std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  std::string out = "signal: " + std::to_string(sig);
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string to_valid_utf8(std::string_view s) { return runtime::to_valid_utf8(s); }

std::string strip_progress_lines(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind(kProgressPrefix, 0) != 0) {
      if (!first) joined.push_back('\n');
      joined.append(line);
      first = false;
    }
    start = end + 1;
  }
  std::size_t b = 0, e = joined.size();
  while (b < e && ws(joined[b])) ++b;
  while (e > b && ws(joined[e - 1])) --e;
  return joined.substr(b, e - b);
}

std::string exit_status_text(std::uint32_t code) {
  if (code & kHighBit) {
    std::ostringstream ss;
    ss << "exit code: 0x" << std::hex << code;
    return ss.str();
  }
  return "exit code: " + std::to_string(code);
}

std::string cli_update_timeout_message(std::uint64_t seconds) {
  return "The CLI update ran for " + std::to_string(seconds) + "s without finishing and was stopped";
}

runtime::Result<std::string> run_cli(const CliCommand& command, const std::vector<std::string>& args,
                                     const platform::EnvPairs& env, const RunLimits& limits) {
  platform::SpawnRequest req;
  req.program = command.program;
  req.args = command.leading_args;
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.env.emplace_back(kProgressVar, "1");
  req.env.insert(req.env.end(), env.begin(), env.end());
  // The child gets the keys (inherited or passed) and may echo them: none of our texts may show one.
  settings::remember_key_variables();
  for (const auto& [name, value] : env)
    for (const char* key_variable : settings::kKeyVariables)
      if (name == key_variable) runtime::remember_secret(value);

  auto started = platform::spawn(req);
  if (!started.child) return runtime::fail(cli_spawn_error_message(command.program, started.error));

  platform::WatchLimits w;
  w.idle = seconds_to_ms(limits.idle_seconds);
  w.total = seconds_to_ms(limits.total_seconds);
  w.tick = kTick;
  w.grace = limits.grace;
  w.drain = limits.drain;
  w.stdout_cap = limits.stdout_cap;
  w.stderr_cap = kStderrCap;
  auto outcome = platform::watch_child(*started.child, w);

  using End = platform::WatchOutcome::End;
  switch (outcome.end) {
    case End::IdleStop:
      return runtime::fail("tallyfox CLI produced no output for " + std::to_string(limits.idle_seconds) +
                           "s and was stopped");
    case End::TotalStop:
      return runtime::fail("tallyfox CLI ran for " + std::to_string(limits.total_seconds) +
                           "s without finishing and was stopped");
    case End::Signaled:
    case End::Exited: {
      if (outcome.end == End::Exited && outcome.exit_code == 0) return to_valid_utf8(outcome.out);
      std::string status = outcome.end == End::Signaled
                               ? signal_text(outcome.signal)
                               : exit_status_text(static_cast<std::uint32_t>(outcome.exit_code));
      // Error output may carry the keys the run was given: mask them and bound the text.
      std::string detail = scrub::scrub_secrets(strip_progress_lines(to_valid_utf8(outcome.err)));
      return runtime::fail("tallyfox CLI exited " + status + ": " + detail);
    }
  }
  return runtime::fail("tallyfox CLI run ended in an unknown way");
}

runtime::Result<std::string> run_cli_with_watchdog(const CliCommand& command,
                                                   const std::vector<std::string>& args,
                                                   const platform::EnvPairs& env,
                                                   std::uint64_t idle_seconds) {
  RunLimits limits;
  limits.idle_seconds = idle_seconds;
  return run_cli(command, args, env, limits);
}

}  // namespace cli
