// The sender: one batch per attempt, every five minutes or later after failures, and one bounded
// attempt at exit.
#include <algorithm>
#include <cmath>
#include <thread>

#include "http/http.h"
#include "json/json.h"
#include "runtime/pool.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif
constexpr const char* kAppName = "tallyfox-menubar";
constexpr unsigned kMaxShift = 16;
// Below this the exit attempt does not start a request it cannot finish.
constexpr std::chrono::milliseconds kLeastRequestTime{50};
constexpr std::chrono::milliseconds kExitRequestTimeout{1500};

// The one network call. The client is HTTPS only and follows no redirect: a 3xx is a failure
// and nothing reaches the redirect's target. An answer over the cap still has its status, which
// is all that is read.
Outcome post_batch(Telemetry& t, const std::string& body, std::chrono::milliseconds timeout) {
  std::call_once(t.client_once, [&t] {
    http::Options o;
    o.ca_file = t.options.ca_file;
    o.redirects = http::Redirects::none;
    o.max_body = 64 * 1024;
    try {
      t.client = std::make_unique<http::Client>(o);
    } catch (...) {
      t.client.reset();
    }
  });
  if (!t.client) return Outcome::failed;
  http::Request r;
  r.method = "POST";
  r.url = t.options.endpoint;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  r.timeout = timeout;
  auto response = t.client->send(r);
  if (!response) return Outcome::failed;
  return classify_status(response->status);
}

void flush_loop() {
  while (true) {
    Telemetry* t = state();
    auto delay = t ? next_delay(t->consecutive_failures.load(), fallback_random_bytes()) : kBaseInterval;
    std::this_thread::sleep_for(delay);
    t = state();
    if (!t) continue;
    persist_if_dirty(*t);
    send_attempt(*t, kBackgroundTimeout);
  }
}

}  // namespace

std::chrono::seconds next_delay(std::uint32_t n, const Bytes16& random) {
  if (n == 0) return kBaseInterval;
  auto base = static_cast<std::uint64_t>(kBaseInterval.count()) << std::min<std::uint32_t>(n - 1, kMaxShift);
  auto interval = std::min<std::uint64_t>(base, static_cast<std::uint64_t>(kMaxInterval.count()));
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(random[i]) << (8 * i);
  double u = static_cast<double>(word >> 11) * 0x1.0p-53;
  auto jitter = static_cast<std::uint64_t>(std::min(u, 1.0) * static_cast<double>(interval) * 0.25);
  return std::chrono::seconds{interval + jitter};
}

Json batch_body(const std::string& install_id, const std::string& app_version,
                const std::optional<std::string>& country, const std::vector<QueuedEvent>& events) {
  Json list = Json::array();
  for (const auto& e : events) list.push_back(Json{{"day", e.day}, {"name", e.name}, {"props", e.props}});
  return Json{{"app",
               {{"arch", kArch},
                {"country", country ? Json(*country) : Json(nullptr)},
                {"name", kAppName},
                {"platform", "linux"},
                {"version", app_version}}},
              {"events", std::move(list)},
              {"installId", install_id},
              {"schema", 1}};
}

Outcome classify_status(long status) {
  if (status >= 200 && status <= 299) return Outcome::sent;
  if (status >= 400 && status <= 499) return Outcome::refused;
  return Outcome::failed;
}

void send_attempt(Telemetry& t, std::chrono::milliseconds timeout) {
  refresh_identity(t);
  if (t.send_in_flight.exchange(true)) return;  // the other attempt owns the batch
  std::string install_id;
  std::vector<QueuedEvent> batch;
  {
    auto locked = t.inner.lock();
    if (!locked || !(*locked)->enabled || !(*locked)->onboarded || (*locked)->queue.pending.empty()) {
      t.send_in_flight.store(false);
      return;
    }
    install_id = (*locked)->install_id;
    batch = take_batch((*locked)->queue);
  }
  std::string body = json::compact(batch_body(install_id, t.options.app_version, t.options.country, batch));
  Outcome outcome = post_batch(t, body, timeout);
  {
    auto locked = t.inner.lock();
    if (locked) {
      auto& q = (*locked)->queue;
      if (outcome == Outcome::failed) {
        batch_failed(q, std::move(batch));
        persist_queue(t, q);
        t.consecutive_failures.fetch_add(1);
      } else {
        if (outcome == Outcome::refused)
          t.options.log("tallyfox: the telemetry endpoint refused a batch of " +
                        std::to_string(batch.size()) + " events; dropping it");
        batch_sent(q);
        persist_queue(t, q);
        t.consecutive_failures.store(0);
      }
    }
  }
  t.send_in_flight.store(false);
}

void track_app_close(Telemetry& t) {
  auto elapsed = t.options.now_monotonic() - t.started;
  double seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
  double minutes = std::round(seconds / 60.0);  // halves away from zero
  track(t, "app_close", Json{{"sessionMinutes", minutes}});
}

void start_flush_loop() {
  static std::once_flag once;
  std::call_once(once, [] { runtime::spawn(flush_loop); });
}

void close_on_exit(Telemetry& t, std::chrono::milliseconds deadline) {
  // On the caller's thread and to its end: a worker left running here would go on using the HTTP
  // stack and the log while exit tears them down. The request gets what is left of the deadline
  // (at most the exit timeout), so the wait stays bounded.
  auto until = Clock::now() + deadline;
  track_app_close(t);
  persist_if_dirty(t);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left >= kLeastRequestTime) send_attempt(t, std::min(left, kExitRequestTimeout));
  persist_if_dirty(t);
}

}  // namespace telemetry
