/*
 * Runs the command-line tool as a child process and turns what it prints into a check result or a
 * stream of progress events. run_tool_lines does the process work for both: it spawns the child,
 * reads both pipes under a deadline and hands complete stdout lines to a callback.
 * check_cli_update collects the lines as JSON, and merge_cli_check folds the outcome into an
 * UpdateStatus. update_cli filters lines through sanitize_cli_event before passing them on, and a
 * process-wide flag lets one such run proceed at a time.
 */
#include "update/tool.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "platform/process.h"
#include "runtime/utf8.h"
#include "scrub/scrub.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// The clamp matters at both ends: a negative wait would make poll block without end, and the cap
// brings the loops back to their deadline check. With 900 s left it gives 1000, past the deadline
// 0.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

std::atomic<bool> g_update_running{false};

}  // namespace

runtime::Status run_tool_lines(const cli::CliCommand& command, const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_line,
                               const ToolLimits& limits) {
  platform::SpawnRequest req;
  req.program = command.program;
  req.args = command.leading_args;
  req.args.insert(req.args.end(), args.begin(), args.end());
  auto spawned = platform::spawn(req);
  if (!spawned.child) return runtime::fail(cli::cli_spawn_error_message(command.program, spawned.error));
  platform::Child& child = *spawned.child;
  if (child.stdout_fd() < 0) return runtime::fail("no stdout");
  if (child.stderr_fd() < 0) return runtime::fail("no stderr");

  const auto deadline = Clock::now() + limits.total;
  // Holds the bytes after the last newline seen. A line, or a single UTF-8 character, may be split
  // between two reads, so text is checked only once its line is complete.
  std::string pending;
  std::size_t err_kept = 0;
  bool out_open = true, err_open = true;
  char buf[8192];
  auto timeout = [&]() -> runtime::Status {
    platform::stop_process_tree(child, limits.grace);
    return runtime::fail(cli::cli_update_timeout_message(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limits.total).count())));
  };

  // Reads whichever pipe is ready; stderr is drained and dropped beyond its cap.
  auto pump = [&](int wait_ms) -> runtime::Status {
    pollfd fds[2];
    int n = 0, out_i = -1, err_i = -1;
    if (out_open) out_i = n, fds[n++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) err_i = n, fds[n++] = {child.stderr_fd(), POLLIN, 0};
    if (n == 0) return {};
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return runtime::fail(std::strerror(errno));
    if (ready <= 0) return {};
    if (err_i >= 0 && fds[err_i].revents) {
      // stderr must be read even though its text goes nowhere, since a full pipe would block the
      // tool and stall its stdout as well.
      ssize_t got = ::read(child.stderr_fd(), buf, sizeof buf);
      if (got > 0) err_kept = std::min(limits.stderr_cap, err_kept + static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) err_open = false, child.close_stderr();
    }
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t got = ::read(child.stdout_fd(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {};
      if (got < 0) return runtime::fail(std::strerror(errno));
      if (got == 0) {
        out_open = false;
        child.close_stdout();
        if (!pending.empty()) {
          if (!runtime::is_valid_utf8(pending)) return runtime::fail("stream did not contain valid UTF-8");
          on_line(pending);
          pending.clear();
        }
        return {};
      }
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0, nl;
      // With pending "a\nb\r\nc" this calls on_line with "a" and "b" and keeps "c". The lines are
      // views into pending, so the erase waits until the loop is done and a callback must copy
      // what it wants to keep.
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!runtime::is_valid_utf8(line)) return runtime::fail("stream did not contain valid UTF-8");
        on_line(line);
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    return {};
  };

  while (out_open) {
    if (Clock::now() >= deadline) return timeout();
    auto step = pump(ms_until(deadline));
    if (!step) return step;  // the Child's destructor stops the group
  }
  // Output ended: the tool should exit and close stderr soon; a descendant holding the pipe, or a
  // tool that lingers, must not hold the check.
  const auto settle = std::min(deadline, Clock::now() + limits.after_output);
  // try_reap is reached only once stderr is closed, so the loop first drains stderr to its end and
  // then waits for the exit. By default settle lies 10 s ahead, or at the total deadline if that
  // comes sooner.
  while (Clock::now() < settle && (err_open || !child.try_reap())) {
    if (err_open) {
      auto step = pump(ms_until(settle));
      if (!step) return step;
    } else {
      child.wait_for(std::chrono::milliseconds(ms_until(settle)));
    }
  }
  // A tool that lingers here before the total deadline is stopped without grace and the run still
  // succeeds. The exit status plays no part in the answer.
  if (!child.reaped() || err_open) {
    if (Clock::now() >= deadline && !child.reaped()) return timeout();
    platform::stop_process_tree(child, std::chrono::milliseconds{0});
  }
  return {};
}

std::optional<CliCheckResult> parse_cli_check_result(const std::vector<nlohmann::json>& values) {
  // Searching from the back makes the last result win. A result without a components.cli object
  // still returns a value, with no versions and an empty code; none means there was no result at
  // all.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (!it->is_object()) continue;
    auto type = it->find("type");
    if (type == it->end() || !type->is_string() || *type != "result") continue;
    CliCheckResult r;
    auto comps = it->find("components");
    if (comps != it->end() && comps->is_object()) {
      auto cli = comps->find("cli");
      if (cli != comps->end() && cli->is_object()) {
        auto str = [&](const char* k) -> std::optional<std::string> {
          auto v = cli->find(k);
          if (v != cli->end() && v->is_string()) return v->get<std::string>();
          return std::nullopt;
        };
        r.installed = str("installed");
        r.latest = str("latest");
        r.code = str("code").value_or("");
      }
    }
    return r;
  }
  return std::nullopt;
}

std::optional<CliCheckResult> check_cli_update(const cli::CliCommand& command, bool local,
                                               const ToolLimits& limits,
                                               const std::function<void(const std::string&)>& log) {
  std::vector<std::string> args{"update", "--check"};
  if (local) args.push_back("--local");
  args.push_back("--cli");
  args.push_back("--json");
  std::vector<nlohmann::json> values;
  auto ran = run_tool_lines(
      command, args,
      [&](std::string_view line) {
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_discarded()) values.push_back(std::move(v));
      },
      limits);
  if (!ran) log("tallyfox: CLI update check failed: " + scrub::scrub_secrets(ran.error()));
  // Values collected before a failure still count: a result line printed before a timeout is used.
  return parse_cli_check_result(values);
}

void merge_cli_check(UpdateStatus& s, const std::optional<CliCheckResult>& result, bool fresh,
                     const Cached& cached, std::string_view releases_page, std::string_view tag_prefix) {
  if (!result) return;
  s.installed_cli_version = result->installed;
  if (result->code == "managed") {
    s.latest_cli_version = std::nullopt;
  } else if (fresh || !result->latest) {
    // A fresh cache, or a check that names no latest version, falls back to the cached version
    // together with its time; a cached time of 0 becomes none.
    s.latest_cli_version = cached.latest_cli;
    s.checked_at = cached.checked_at ? std::optional<std::uint64_t>(cached.checked_at) : std::nullopt;
  } else {
    s.latest_cli_version = result->latest;
  }
  finish_update_status(s, releases_page, tag_prefix);
}

std::optional<nlohmann::json> sanitize_cli_event(std::string_view line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || (*type != "step" && *type != "result")) return std::nullopt;
  for (const char* k : {"message", "command"}) {
    auto m = v.find(k);
    if (m != v.end() && m->is_string()) *m = scrub::scrub_secrets(m->get<std::string>());
  }
  return v;
}

runtime::Status update_cli(const cli::CliCommand& command,
                           const std::function<void(const nlohmann::json&)>& emit, const ToolLimits& limits) {
  // exchange reads and sets the flag in one step, so two simultaneous calls cannot both pass. The
  // guard is created only after this test; otherwise a refused call would clear the flag of the
  // run in progress.
  if (g_update_running.exchange(true)) return runtime::fail(std::string(kUpdateRunning));
  struct Release {
    ~Release() { g_update_running.store(false); }
  } release;
  bool got_result = false;
  auto ran = run_tool_lines(
      command, {"update", "--cli", "--desktop", "--json"},
      [&](std::string_view line) {
        auto event = sanitize_cli_event(line);
        if (!event) return;
        if ((*event)["type"] == "result") got_result = true;
        emit(*event);
      },
      limits);
  if (!ran) return runtime::fail(scrub::scrub_secrets(ran.error()));
  // The process ending is not enough: without a result event the update counts as failed.
  if (!got_result) return runtime::fail(std::string(kNoResult));
  return {};
}

}  // namespace update
