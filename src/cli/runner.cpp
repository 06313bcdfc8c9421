#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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
// How long a tool may take to end on its own once its first line is in.
constexpr auto kEndAfterFirstLine = std::chrono::milliseconds{5000};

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

namespace {

platform::SpawnRequest cli_request(const CliCommand& command, const std::vector<std::string>& args,
                                   const platform::EnvPairs& env) {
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
  return req;
}

platform::WatchLimits watch_limits(const RunLimits& limits) {
  platform::WatchLimits w;
  w.idle = seconds_to_ms(limits.idle_seconds);
  w.total = seconds_to_ms(limits.total_seconds);
  w.tick = kTick;
  w.grace = limits.grace;
  w.drain = limits.drain;
  w.stdout_cap = limits.stdout_cap;
  w.stderr_cap = kStderrCap;
  if (limits.on_output) {
    // A tool may write thousands of pieces a second; its listener hears of it once a second.
    w.on_output = [signal = limits.on_output,
                   last = std::optional<std::chrono::steady_clock::time_point>{}]() mutable {
      auto now = std::chrono::steady_clock::now();
      if (last && now - *last < kOutputSignalEvery) return;
      last = now;
      signal();
    };
  }
  return w;
}

// The run's answer: its output after a clean exit, else the one error text callers show.
runtime::Result<std::string> result_of(const platform::WatchOutcome& outcome, const RunLimits& limits,
                                       std::string_view output) {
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
      if (outcome.end == End::Exited && outcome.exit_code == 0) return to_valid_utf8(output);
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

}  // namespace

runtime::Result<std::string> run_cli(const CliCommand& command, const std::vector<std::string>& args,
                                     const platform::EnvPairs& env, const RunLimits& limits) {
  auto started = platform::spawn(cli_request(command, args, env));
  if (!started.child) return runtime::fail(cli_spawn_error_message(command.program, started.error));
  auto outcome = platform::watch_child(*started.child, watch_limits(limits));
  return result_of(outcome, limits, outcome.out);
}

std::string_view first_line_of(std::string_view bytes) {
  auto text = runtime::trim_unicode_space(bytes);
  return runtime::trim_unicode_space(text.substr(0, text.find('\n')));
}

std::string_view whole_utf8_prefix(std::string_view bytes) {
  // A cut may split the last character; drop its start rather than show a replacement mark.
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    auto b = static_cast<unsigned char>(bytes[end - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (runtime::utf8_lead_length(b) > back) end -= back;
    break;
  }
  return bytes.substr(0, end);
}

namespace {

// Whether a line with something on it has ended (leading blank lines do not count).
bool has_first_line(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    auto cp = runtime::utf8_decode(bytes, begin);
    if (!cp.valid || !runtime::is_unicode_space(cp.value)) break;
    begin += cp.size;
  }
  return bytes.find('\n', begin) != std::string_view::npos;
}

// A file descriptor we own for a while.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

runtime::Result<std::string> run_cli_first_line(const CliCommand& command,
                                                const std::vector<std::string>& args,
                                                const platform::EnvPairs& env, const RunLimits& limits,
                                                std::size_t cap) {
  auto started = platform::spawn(cli_request(command, args, env));
  if (!started.child) return runtime::fail(cli_spawn_error_message(command.program, started.error));
  platform::Child& child = *started.child;
  auto w = watch_limits(limits);

  // Read until the first line is in: never more than `cap` bytes of standard output. Error output
  // is read alongside, so a tool chatty there does not block, and counts as a sign of life.
  std::string line;
  platform::WatchOutcome early;
  const auto start = std::chrono::steady_clock::now();
  auto last_output = start;
  std::vector<char> chunk(32768);
  while (child.stdout_fd() >= 0 && line.size() < cap && !has_first_line(line)) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_output >= w.idle || now - start >= w.total) {
      platform::stop_process_tree(child, w.grace);
      early.end = now - last_output >= w.idle ? platform::WatchOutcome::End::IdleStop
                                              : platform::WatchOutcome::End::TotalStop;
      return result_of(early, limits, {});
    }
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    nfds_t n = child.stderr_fd() >= 0 ? 2 : 1;
    if (::poll(fds, n, static_cast<int>(w.tick.count())) <= 0) continue;
    if (fds[0].revents) {
      ssize_t got = ::read(fds[0].fd, chunk.data(), cap - line.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        child.close_stdout();
      } else {
        line.append(chunk.data(), static_cast<std::size_t>(got));
        last_output = std::chrono::steady_clock::now();
      }
    }
    if (n == 2 && fds[1].revents) {
      ssize_t got = ::read(fds[1].fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        child.close_stderr();
      } else {
        auto room = kStderrCap - std::min(kStderrCap, early.err.size());
        early.err.append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
        last_output = std::chrono::steady_clock::now();
      }
    }
  }

  // The rest of standard output stays unread. The pipe stays open, though, so that a tool with a
  // little more to say is not killed by a broken pipe: it may end on its own for a short while,
  // and one that goes on (or floods) is stopped then, its first line standing.
  OwnedFd unread;
  bool line_in = child.stdout_fd() >= 0;
  if (line_in) {
    unread.fd = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
    child.close_stdout();
  }
  auto rest = w;
  auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  rest.total = std::max(std::chrono::milliseconds{0}, w.total - spent);
  if (line_in) rest.idle = rest.total = std::min(rest.total, kEndAfterFirstLine);
  auto outcome = platform::watch_child(child, rest);
  outcome.err = early.err + outcome.err;
  std::string text = to_valid_utf8(first_line_of(whole_utf8_prefix(line)));
  using End = platform::WatchOutcome::End;
  if (line_in && (outcome.end == End::IdleStop || outcome.end == End::TotalStop)) return text;
  return result_of(outcome, limits, text);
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
