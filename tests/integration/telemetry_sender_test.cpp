/*
 * Runs the telemetry sender against a local HTTPS server and checks what leaves the process and
 * what stays queued. Bench stores consent in a temporary home and fixes version, country, day and
 * install id, so that request bodies are predictable. The tests queue events, then drive one
 * attempt with send_attempt() or the whole exit sequence with close_on_exit(). They compare three
 * views of the result: requests the server counted, events pending in memory and events in the
 * queue file. Work handed to run_later is stored and not run, which leaves the timing to the
 * tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "json/json.h"
#include "settings/prefs.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "telemetry/telemetry.h"

namespace {

using telemetry::Json;
using testsupport::read_text;

// A consented state whose endpoint is a local HTTPS server answering `status`.
struct Bench {
  // Must stay the first member: the server's initializer below already uses home.root().
  testsupport::TempHome home;
  testsupport::HttpsServer server{home.root() / "certs"};
  // Read by the request handler while a test may set it, hence atomic; a change applies from the
  // next request on.
  std::atomic<int> status{204};
  std::atomic<int> hits{0};
  std::mutex mutex;
  std::vector<std::string> bodies, content_types;
  std::vector<std::string> logs;
  // Callbacks the sender wanted to run later. They are kept without their delay, and no test runs
  // them.
  std::vector<std::function<void()>> scheduled;

  Bench() {
    server.routes().Post("/v1/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex);
      ++hits;
      bodies.push_back(req.body);
      content_types.push_back(req.get_header_value("Content-Type"));
      res.status = status;
    });
    server.start();
    // Consent has to be on disk before a test creates its telemetry state. The fixed install id
    // reappears in the body that the first test compares.
    EXPECT_TRUE(settings::patch_windows_settings(
        Json{{"telemetryEnabled", true},
             {"telemetryOnboardedAt", "2026-03-01T10:00:00Z"},
             {"telemetryInstallId", "11111111-2222-4333-8444-555555555555"}}));
  }

  std::filesystem::path queue_file() const {
    return home.data_dir() / "tallyfox-menubar" / "telemetry-queue.json";
  }

  telemetry::Options options(std::string endpoint = {}) {
    telemetry::Options o;
    o.app_version = "0.9.28";
    // An empty endpoint means the Bench's own counting route.
    o.endpoint = endpoint.empty() ? server.base_url() + "/v1/telemetry" : endpoint;
    o.ca_file = server.ca_file();
    o.queue_file = queue_file();
    o.legacy_file = home.root() / "none.json";
    o.country = "DE";
    o.local_day = [] { return std::string("2026-03-10"); };
    o.run_later = [this](std::chrono::milliseconds, std::function<void()> fn) {
      scheduled.push_back(std::move(fn));
    };
    o.log = [this](std::string_view line) { logs.emplace_back(line); };
    return o;
  }

  // Numbers the panes p0, p1 and so on, so that a body shows both which events were sent and their
  // order. With 0 events it only creates the state.
  std::unique_ptr<telemetry::Telemetry> make(int events, std::string endpoint = {}) {
    auto t = telemetry::new_telemetry(options(std::move(endpoint)));
    for (int i = 0; i < events; ++i)
      telemetry::track(*t, "settings_open", Json{{"pane", "p" + std::to_string(i)}});
    return t;
  }
  // Counts what is on disk, whereas pending() below counts what is in memory; a batch that is kept
  // or dropped must show in both.
  std::size_t queued() { return Json::parse(read_text(queue_file()))["events"].size(); }
};

// The temporary guard lives until the end of the full expression, so the size is read under the
// lock.
std::size_t pending(telemetry::Telemetry& t) { return (*t.inner.lock())->queue.pending.size(); }

TEST(TelemetrySender, DeliversTheBatchByteForByte) {
  Bench b;
  auto t = b.make(2);
  telemetry::send_attempt(*t, std::chrono::seconds{10});
  // Fatal on failure, because bodies[0] is indexed next.
  ASSERT_EQ(b.hits, 1);
  EXPECT_EQ(
      b.bodies[0],
      R"({"app":{"arch":"x86_64","country":"DE","name":"tallyfox-menubar","platform":"linux","version":"0.9.28"},)"
      R"("events":[{"day":"2026-03-10","name":"settings_open","props":{"pane":"p0"}},)"
      R"({"day":"2026-03-10","name":"settings_open","props":{"pane":"p1"}}],)"
      R"("installId":"11111111-2222-4333-8444-555555555555","schema":1})");
  EXPECT_EQ(b.content_types[0], "application/json");
  EXPECT_EQ(pending(*t), 0u);
  EXPECT_EQ(b.queued(), 0u) << "the file is rewritten without the batch";
  EXPECT_EQ(t->consecutive_failures, 0u);
  telemetry::send_attempt(*t, std::chrono::seconds{10});
  EXPECT_EQ(b.hits, 1) << "nothing pending, nothing sent";
}

TEST(TelemetrySender, ARefusedBatchIsDroppedWithALogLine) {
  for (int status : {400, 429}) {
    Bench b;
    b.status = status;
    auto t = b.make(3);
    // Starts above zero, so that the 0 expected below proves a reset and not just the initial
    // value.
    t->consecutive_failures = 2;
    telemetry::send_attempt(*t, std::chrono::seconds{10});
    EXPECT_EQ(pending(*t), 0u) << status;
    EXPECT_EQ(b.queued(), 0u);
    EXPECT_EQ(t->consecutive_failures, 0u);
    EXPECT_EQ(b.logs, std::vector<std::string>{
                          "tallyfox: the telemetry endpoint refused a batch of 3 events; dropping it"});
  }
}

// Three attempts send the same two events again: the hits rise to 3 while the queue stays at 2, in
// memory and on disk.
TEST(TelemetrySender, AServerErrorKeepsTheBatchAndCountsFailures) {
  Bench b;
  b.status = 503;
  auto t = b.make(2);
  for (int i = 0; i < 3; ++i) telemetry::send_attempt(*t, std::chrono::seconds{10});
  EXPECT_EQ(b.hits, 3);
  EXPECT_EQ(pending(*t), 2u);
  EXPECT_EQ(b.queued(), 2u);
  EXPECT_EQ(t->consecutive_failures, 3u);
  // The delay has a random part, so the test checks the range for three failures, 1200 to 1499,
  // and not one value.
  auto delay = telemetry::next_delay(t->consecutive_failures, telemetry::fallback_random_bytes()).count();
  EXPECT_GE(delay, 1200);
  EXPECT_LE(delay, 1499);
}

TEST(TelemetrySender, FailsWithoutReachingAnotherPlace) {
  Bench b;
  // Redirects to the counting route, so a client that followed it would raise hits.
  b.server.routes().Post("/moved", [&b](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", b.server.base_url() + "/v1/telemetry");
  });
  // A plain listener: an http:// endpoint must never connect to it.
  int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(plain, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string http_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/telemetry";

  struct Row {
    const char* name;
    std::string endpoint;
    bool trust;
  };
  for (const auto& row : std::vector<Row>{{"redirect", b.server.base_url() + "/moved", true},
                                          {"plain_http", http_url, true},
                                          {"untrusted_ca", b.server.base_url() + "/v1/telemetry", false}}) {
    auto o = b.options(row.endpoint);
    // Same server and certificate, but the client is no longer given the CA that vouches for it,
    // so the TLS handshake has to fail.
    if (!row.trust) o.ca_file.reset();
    auto t = telemetry::new_telemetry(o);
    telemetry::track(*t, "popover_open", nullptr);
    telemetry::send_attempt(*t, std::chrono::seconds{10});
    EXPECT_EQ(t->consecutive_failures, 1u) << row.name;
    EXPECT_EQ(pending(*t), 1u) << row.name;
  }
  EXPECT_EQ(b.hits, 0) << "the redirect's target saw no request";
  // Nothing knocked on the plain listener.
  timeval zero{};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(plain, &set);
  // A listening socket turns readable once a connection waits in its backlog. With a zero timeout
  // select only polls, and 0 means that none is waiting.
  EXPECT_EQ(::select(plain + 1, &set, nullptr, nullptr, &zero), 0);
  ::close(plain);
}

TEST(TelemetryExit, ASilentServerCannotHoldTheExit) {
  using namespace std::chrono_literals;
  // The exit waits two seconds at most for telemetry; the margin only absorbs a busy machine's
  // wake-up.
  constexpr auto kExitLimit = 2000ms;
  constexpr auto kMargin = 1000ms;
  Bench b;
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);  // accepts connections in the kernel, never answers
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the TCP connection from the backlog, so the client gets as far as the TLS
  // handshake and waits there for an answer.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto t = b.make(1, "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/telemetry");
  // A steady clock, so that a change of the system time cannot distort the measurement.
  const auto started = std::chrono::steady_clock::now();
  telemetry::close_on_exit(*t);  // the app's own deadline
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, kExitLimit + kMargin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                        << " ms";
  // Nothing of the sequence runs on after it returned (exit would tear down what it uses): the
  // attempt is settled and the failed batch, app_close with it, is back in the file.
  EXPECT_FALSE(t->send_in_flight);
  std::string text = read_text(b.queue_file());
  EXPECT_NE(text.find("app_close"), std::string::npos) << text;
  EXPECT_NE(text.find("settings_open"), std::string::npos) << text;
  EXPECT_EQ(b.queued(), 2u);
  ::close(silent);
}

TEST(TelemetryExit, DuringABackgroundSendTheExitAttemptDoesNothing) {
  Bench b;
  auto t = b.make(0);
  telemetry::track(*t, "popover_open", nullptr);
  // Taken out by hand and never sent: together with the flag below it imitates an attempt still
  // under way, without a second thread.
  auto batch = telemetry::take_batch((*t->inner.lock())->queue);  // the background attempt's batch
  t->send_in_flight = true;
  // With 30 seconds to spare, a short deadline cannot be the reason for the missing request.
  telemetry::close_on_exit(*t, std::chrono::seconds{30});
  EXPECT_EQ(b.hits, 0);
  auto events = Json::parse(read_text(b.queue_file()))["events"];
  // The batch already taken is still in the file, ahead of the app_close added on exit, so neither
  // is lost if the process ends now.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "popover_open");
  EXPECT_EQ(events[1]["name"], "app_close");
}

TEST(TelemetryExit, AnsweringServerGetsEverythingIncludingAppClose) {
  Bench b;
  auto t = b.make(1);
  telemetry::close_on_exit(*t, std::chrono::seconds{30});
  // One request carries both events: app_close is queued before the exit attempt takes its batch.
  ASSERT_EQ(b.hits, 1);
  auto body = Json::parse(b.bodies[0]);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][1]["name"], "app_close");
  EXPECT_EQ(b.queued(), 0u);
}

}  // namespace
