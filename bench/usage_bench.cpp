// bench_usage: what fetch_payload costs on our side beyond the tool's own run, on the stand-in's
// largest sample, next to `jq -S -c .` on the same bytes. Prints figures; asserts nothing.
//
//   bench_usage [runs]      (default 15 runs each; the median and the best are printed)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cli/cli.h"
#include "platform/process.h"
#include "usage/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double median, best;
};

// Sorts its own copy and takes the element at size / 2, so 15 runs give the eighth fastest. The
// list must not be empty.
Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, a negative number or text that is not a number becomes one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ::setenv("TALLYFOX_SAMPLE_SCENARIO", "huge", 1);
  ::setenv("TALLYFOX_SAMPLE_TODAY", "2025-03-14", 1);

  cli::CliCommand tool{TALLYFOX_SAMPLE_BIN, {}};
  usage::FetchRequest req{"all", "all", {}, "local", std::nullopt, true};
  auto args = usage::fetch_payload_args(req);

  // The tool runs just once: its time is printed for scale, and its output feeds every round
  // below.
  auto t_tool = Clock::now();
  auto raw = cli::run_cli_with_watchdog(tool, args, {}, usage::kIdleBeforeFirstPayload);
  double tool_ms = ms_since(t_tool);
  if (!raw) {
    std::fprintf(stderr, "bench_usage: the stand-in failed: %s\n", raw.error().c_str());
    return 1;
  }
  const std::string& bytes = *raw;

  std::vector<double> utf8, parse_glance, serialise, total;
  std::size_t reply_size = 0;
  for (int i = 0; i < runs; ++i) {
    // A new slot for each round, so no round finds a glance kept by the one before.
    usage::GlanceSlot glance;
    usage::PayloadEffects effects;
    effects.glance = &glance;
    effects.remember_fingerprint = nullptr;  // file-system work, measured by its own tests
    auto t0 = Clock::now();
    // Each step has its own clock, so the bookkeeping between the steps is left out of all three
    // figures.
    std::string text = cli::to_valid_utf8(bytes);
    double a = ms_since(t0);
    auto t1 = Clock::now();
    auto payload = usage::accept_payload(text, req, effects);
    double b = ms_since(t1);
    auto t2 = Clock::now();
    // An indent of -1 puts everything on one line, and the last argument escapes all characters
    // outside ASCII.
    std::string reply = payload->dump(-1, ' ', true);  // as the shell sends it: compact, sorted, ASCII
    double c = ms_since(t2);
    reply_size = reply.size();
    utf8.push_back(a);
    parse_glance.push_back(b);
    serialise.push_back(c);
    // Summed per round, so the printed total is the median of the sums and need not equal the sum
    // of the three medians.
    total.push_back(a + b + c);
  }

  // The process id in the name keeps two benches running at once off each other's file.
  auto file =
      std::filesystem::temp_directory_path() / ("bench-usage-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes with this statement, so jq finds the whole sample on disk.
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<double> jq;
  for (int i = 0; i < runs; ++i) {
    // Covers starting jq, reading the file, parsing, printing and the exit, so it is more than the
    // bare JSON work timed above.
    auto t = Clock::now();
    auto started = platform::spawn({"/usr/bin/jq", {"-S", "-c", ".", file.string()}, {}, true, false});
    if (!started.child) {
      std::fprintf(stderr, "bench_usage: jq could not start (install it with scripts/setup)\n");
      // Leaves the list empty when the first start fails, and the jq row is then left out of the
      // table.
      break;
    }
    platform::WatchLimits w;
    // Up to 64 MiB of output may be captured.
    w.stdout_cap = 64u * 1024 * 1024;
    auto out = platform::watch_child(*started.child, w);
    jq.push_back(ms_since(t));
    // The round's time has already been kept; a failing exit is only reported.
    if (out.exit_code != 0) std::fprintf(stderr, "bench_usage: jq exited %d\n", out.exit_code);
  }
  std::filesystem::remove(file);

  auto u = summarise(utf8), p = summarise(parse_glance), s = summarise(serialise), n = summarise(total);
  std::printf("sample: %zu bytes of stdout (reply %zu bytes), tool run %.1f ms, %d runs each\n", bytes.size(),
              reply_size, tool_ms, runs);
  std::printf("%-36s %10s %10s\n", "", "median ms", "best ms");
  std::printf("%-36s %10.2f %10.2f\n", "native: UTF-8 check", u.median, u.best);
  std::printf("%-36s %10.2f %10.2f\n", "native: parse + glance", p.median, p.best);
  std::printf("%-36s %10.2f %10.2f\n", "native: serialise (compact, sorted)", s.median, s.best);
  std::printf("%-36s %10.2f %10.2f\n", "native: total beyond the tool", n.median, n.best);
  if (!jq.empty()) {
    auto j = summarise(jq);
    std::printf("%-36s %10.2f %10.2f\n", "jq -S -c . (whole process)", j.median, j.best);
  }
  return 0;
}
