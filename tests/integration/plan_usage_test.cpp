// The OAuth usage request against a local HTTPS server with a test CA, and `plan_usage` over it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "plan/plan.h"
#include "support/https_server.h"
#include "support/sample.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

struct Canned {
  int status = 200;
  std::string body;
  std::string location;
  std::chrono::milliseconds delay{0};
  bool cut_short = false;  // Content-Length 100, eight bytes, then the connection closes
};

// One server whose answer the test sets; it records what arrived.
struct UsageServer {
  TempDir dir{"oauth"};
  testsupport::HttpsServer server{dir.path()};
  std::mutex m;
  Canned canned;
  std::vector<httplib::Headers> requests;
  std::atomic<int> count{0};
  std::vector<std::string> moved_auth;             // the Authorization of each request to /moved
  std::function<void(int request)> before_answer;  // set before the first request

  UsageServer() {
    server.routes().Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(m);
        moved_auth.push_back(req.get_header_value("Authorization"));
      }
      res.set_content(R"({"five_hour": {"utilization": 1}})", "application/json");
    });
    server.routes().Get("/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
      Canned c;
      {
        std::lock_guard g(m);
        requests.push_back(req.headers);
        c = canned;
      }
      int n = ++count;
      if (before_answer) before_answer(n);
      if (c.delay.count()) std::this_thread::sleep_for(c.delay);
      res.status = c.status;
      if (!c.location.empty()) res.set_header("Location", c.location);
      if (c.cut_short) {
        res.set_content_provider(100, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write("{\"five_h", 8);
                                   return false;
                                 });
      } else if (!c.body.empty()) {
        res.set_content(c.body, "application/json");
      }
    });
    server.start();
  }
  void answer(Canned c) {
    std::lock_guard g(m);
    canned = std::move(c);
  }
  plan::OAuthEndpoint endpoint() const { return {server.base_url(), server.ca_file()}; }
  plan::UsageResult fetch(const std::string& token = "tok") {
    return plan::fetch_oauth_usage(endpoint(), token);
  }
  int port() const { return std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)); }
};

std::string text_of(const plan::UsageResult& r) {
  if (auto* e = std::get_if<plan::UsageError>(&r)) return plan::usage_error_text(*e);
  return "ok";
}

TEST(OAuthUsage, SendsTheFourHeaders) {
  UsageServer s;
  s.answer({200, "{}"});
  ASSERT_EQ(text_of(s.fetch("secret-token")), "ok");
  ASSERT_EQ(s.requests.size(), 1u);
  auto& h = s.requests[0];
  auto get = [&](const char* name) { return h.count(name) ? h.find(name)->second : std::string("<none>"); };
  EXPECT_EQ(get("Authorization"), "Bearer secret-token");
  EXPECT_EQ(get("Accept"), "application/json");
  EXPECT_EQ(get("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(get("User-Agent"), "claude-code/2.1.0");
}

TEST(OAuthUsage, Answers) {
  UsageServer s;
  const std::string a250(250, 'a'), a200(200, 'a');
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\xC3\xA9";  // é
  const std::string big(2 * 1024 * 1024, 'z');
  struct Case {
    const char* name;
    Canned answer;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", {200, "{}"}, "ok"},
      {"window fields",
       {200, R"({"five_hour": {"utilization": 5, "resets_at": "x", "other": 1}, "extra": [1]})"},
       "ok"},
      {"null window", {200, R"({"five_hour": null})"}, "ok"},
      {"string utilization",
       {200, R"({"five_hour": {"utilization": "5"}})"},
       "Decode failed: error decoding response body"},
      {"numeric reset",
       {200, R"({"five_hour": {"resets_at": 5}})"},
       "Decode failed: error decoding response body"},
      {"repeated member",
       {200, R"({"five_hour": null, "five_hour": null})"},
       "Decode failed: error decoding response body"},
      {"empty 200", {200, ""}, "Decode failed: error decoding response body"},
      {"empty 204", {204, ""}, "Decode failed: error decoding response body"},
      {"two documents", {200, "{} {}"}, "Decode failed: error decoding response body"},
      {"401 with a body", {401, R"({"error": "expired"})"}, "Claude session is no longer authorized"},
      {"403 short body", {403, "nope"}, "Usage fetch failed (403): nope"},
      {"500 empty", {500, ""}, "Usage fetch failed (500)"},
      {"429 250 characters", {429, a250}, "Usage fetch failed (429): " + a200 + "..."},
      {"429 200 characters", {429, a200}, "Usage fetch failed (429): " + a200},
      {"429 multi-byte", {429, wide}, "Usage fetch failed (429): " + wide.substr(0, 400) + "..."},
      {"error body over the cap", {500, big}, "Usage fetch failed (500): " + std::string(200, 'z') + "..."},
      {"success body over the cap", {200, big}, "Decode failed: response body is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    s.answer(c.answer);
    EXPECT_EQ(text_of(s.fetch()), c.want) << c.name;
  }
}

// The headers arrived, the body did not: the status still decides.
TEST(OAuthUsage, ABodyCutShortKeepsItsStatus) {
  UsageServer s;
  const std::string cut = "transfer closed with 92 bytes remaining to read";
  struct Case {
    int status;
    plan::UsageError::Kind kind;
    std::string want;
  };
  const Case cases[] = {
      {401, plan::UsageError::Kind::unauthorized, "Claude session is no longer authorized"},
      {500, plan::UsageError::Kind::http, "Usage fetch failed (500)"},
      {200, plan::UsageError::Kind::other, "Decode failed: " + cut},
  };
  for (const auto& c : cases) {
    Canned answer;
    answer.status = c.status;
    answer.cut_short = true;
    s.answer(answer);
    auto r = s.fetch();
    auto* e = std::get_if<plan::UsageError>(&r);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e->kind, c.kind) << c.status;
    EXPECT_EQ(plan::usage_error_text(*e), c.want) << c.status;
  }
}

// A token with a line break would add a header of its own to the request: nothing is sent, and
// the text says what is wrong without showing the token.
TEST(OAuthUsage, ATokenThatCannotBeAHeaderIsNeverSent) {
  UsageServer s;
  s.answer({200, "{}"});
  using namespace std::string_literals;
  for (const std::string& token : {"abc\r\nX-Injected: yes"s, "abc\nX-Injected: yes"s, "abc\0def"s}) {
    auto r = s.fetch(token);
    auto* e = std::get_if<plan::UsageError>(&r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, plan::UsageError::Kind::other);
    const std::string text = plan::usage_error_text(*e);
    EXPECT_NE(text.find("sign-in token"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
  }
  EXPECT_EQ(s.count, 0);
}

TEST(OAuthUsage, DecodesWindows) {
  auto r = plan::decode_usage_response(
      R"({"five_hour": {"utilization": null, "resets_at": ""}, "seven_day": {"utilization": 12}, "seven_day_opus": null})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->five_hour);
  EXPECT_EQ(r->five_hour->utilization, std::nullopt);
  EXPECT_EQ(r->five_hour->resets_at, "");
  EXPECT_EQ(r->seven_day->utilization, 12.0);
  EXPECT_FALSE(r->seven_day_opus);
  EXPECT_FALSE(r->seven_day_sonnet);
}

TEST(OAuthUsage, TheTokenNeverLeavesTheOrigin) {
  UsageServer s;
  const std::string path = "/api/oauth/usage";
  const std::string origin_host = "127.0.0.1:" + std::to_string(s.port());
  // Plain http, and another origin (localhost is another host than 127.0.0.1, and the server's
  // certificate covers it, so a followed redirect would arrive here): neither is followed.
  for (const std::string& location :
       {"http://" + origin_host + path, "https://localhost:" + std::to_string(s.port()) + path}) {
    {
      std::lock_guard g(s.m);
      s.requests.clear();
    }
    s.answer({302, "", location});
    EXPECT_NE(text_of(s.fetch("secret-token")), "ok") << location;
    std::lock_guard g(s.m);
    // Only the request to the origin arrived, and it alone carried the token.
    ASSERT_EQ(s.requests.size(), 1u) << location;
    const auto& first = s.requests[0];
    EXPECT_EQ(first.count("Host") ? first.find("Host")->second : "", origin_host) << location;
    EXPECT_EQ(first.count("Authorization") ? first.find("Authorization")->second : "", "Bearer secret-token");
  }
}

// A move within the same https origin is followed, the token with it.
TEST(OAuthUsage, ARedirectOnTheSameOriginIsFollowed) {
  UsageServer s;
  for (int status : {301, 307}) {
    s.answer({status, "", s.server.base_url() + "/moved"});
    EXPECT_EQ(text_of(s.fetch("secret-token")), "ok") << status;
  }
  EXPECT_EQ(s.moved_auth, (std::vector<std::string>{"Bearer secret-token", "Bearer secret-token"}));
}

TEST(OAuthUsage, TheWholeRequestHasATimeLimit) {
  UsageServer s;
  s.answer({200, "{}", "", std::chrono::milliseconds{3000}});
  auto endpoint = s.endpoint();
  endpoint.timeout = std::chrono::milliseconds{300};
  auto r = plan::fetch_oauth_usage(endpoint, "tok");
  auto* e = std::get_if<plan::UsageError>(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, plan::UsageError::Kind::other);
  EXPECT_NE(e->message.find("timed out"), std::string::npos) << e->message;
}

// ---- plan_usage ----

struct PlanUsageTest : testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv cache{"TALLYFOX_CACHE_DIR", (home.root() / "cache").string()};
  UsageServer server;
  std::mutex lock;
  std::vector<plan::CredentialsRead> reads;  // answered in order, the last one repeated
  std::size_t next = 0;

  plan::PlanUsageDeps deps() {
    plan::PlanUsageDeps d;
    d.read_credentials = [this] { return reads[std::min(next++, reads.size() - 1)]; };
    d.fetch = [this](const std::string& token) { return server.fetch(token); };
    d.now = [] { return plan::SystemTime(std::chrono::seconds(1772694489)); };  // 2026-03-05T07:08:09Z
    d.snapshot_lock = &lock;
    return d;
  }
  static plan::CredentialsRead creds(const std::string& token, std::optional<std::string> sub = "max",
                                     std::optional<std::string> tier = "default_claude_max_5x") {
    return std::optional<plan::ClaudeCredentials>(plan::ClaudeCredentials{1, token, tier, sub});
  }
};

TEST_F(PlanUsageTest, BuildsWindowsInTableOrder) {
  reads = {creds("tok")};
  server.answer({200, R"({
    "seven_day_sonnet": {"utilization": -3, "resets_at": "2026-03-09T00:00:00Z"},
    "five_hour": {"utilization": 120.5, "resets_at": "2026-03-05T10:00:00Z"},
    "seven_day": {"utilization": 40, "resets_at": ""},
    "seven_day_opus": {"utilization": null, "resets_at": "2026-03-09T00:00:00Z"}})"});
  auto reply = plan::plan_usage(deps());
  EXPECT_EQ(reply["state"], "ok");
  EXPECT_EQ(reply["tier"], "Max 5x");
  EXPECT_EQ(reply["raw_tier"], "default_claude_max_5x");
  EXPECT_EQ(reply["fetched_at"], "2026-03-05T07:08:09Z");
  const auto& w = reply["windows"];
  ASSERT_EQ(w.size(), 3u) << reply.dump();
  EXPECT_EQ(w[0]["key"], "five_hour");
  EXPECT_EQ(w[0]["label"], "5-hour window");
  EXPECT_EQ(w[0]["percent"], 100.0);
  EXPECT_EQ(w[1]["key"], "seven_day");
  EXPECT_TRUE(w[1]["resets_at"].is_null());
  EXPECT_TRUE(w[1]["previous_final"].is_null());
  EXPECT_EQ(w[2]["key"], "seven_day_sonnet");
  EXPECT_EQ(w[2]["percent"], 0.0);
  // The snapshot keeps the utilization as received, stamped with fetched_at.
  auto snaps = plan::load_snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].percent, 120.5);
  EXPECT_EQ(snaps[0].captured_at, reply["fetched_at"]);
}

TEST_F(PlanUsageTest, NoTierAndNoWindows) {
  reads = {creds("tok", "pro", std::nullopt)};
  server.answer({200, "{}"});
  auto reply = plan::plan_usage(deps());
  EXPECT_EQ(reply["tier"], "Pro");
  EXPECT_TRUE(reply["raw_tier"].is_null());
  EXPECT_EQ(reply["windows"], nlohmann::json::array());
}

TEST_F(PlanUsageTest, CredentialOutcomes) {
  reads = {std::optional<plan::ClaudeCredentials>()};
  EXPECT_EQ(plan::plan_usage(deps()), (nlohmann::json{{"state", "no_credentials"}}));
  reads = {runtime::fail(plan::kCredentialsTooLarge)};
  next = 0;
  EXPECT_EQ(plan::plan_usage(deps()),
            (nlohmann::json{{"state", "failed"}, {"message", "credentials file is unexpectedly large"}}));
  EXPECT_EQ(server.count, 0);
}

TEST_F(PlanUsageTest, UnauthorizedRetriesOnlyWithANewToken) {
  server.answer({401, "{}"});
  struct Flow {
    const char* name;
    std::vector<plan::CredentialsRead> reads;
    int requests;
    std::string message;
  };
  const Flow flows[] = {
      {"same token", {creds("a"), creds("a")}, 1, plan::kRefreshingSession},
      {"none on re-read",
       {creds("a"), std::optional<plan::ClaudeCredentials>()},
       1,
       plan::kRefreshingSession},
      {"re-read fails", {creds("a"), runtime::fail("x")}, 1, plan::kRefreshingSession},
      {"new token refused", {creds("a"), creds("b")}, 2, "Claude session is no longer authorized"},
  };
  for (const auto& f : flows) {
    reads = f.reads;
    next = 0;
    server.count = 0;
    auto reply = plan::plan_usage(deps());
    EXPECT_EQ(reply["state"], "failed") << f.name;
    EXPECT_EQ(reply["message"], f.message) << f.name;
    EXPECT_EQ(server.count, f.requests) << f.name;
  }
  EXPECT_EQ(std::string(plan::kRefreshingSession).size(), 122u);
}

TEST_F(PlanUsageTest, ANewTokenThatWorksKeepsTheFirstTier) {
  reads = {creds("old", "pro", "default_claude_max_20x"), creds("new", "team", "team")};
  auto d = deps();
  // The server refuses the first token and accepts the second.
  d.fetch = [this](const std::string& token) {
    server.answer(token == "old" ? Canned{401, ""} : Canned{200, R"({"five_hour": {"utilization": 1}})"});
    return server.fetch(token);
  };
  auto reply = plan::plan_usage(d);
  EXPECT_EQ(reply["state"], "ok");
  EXPECT_EQ(reply["tier"], "Ultra");
  EXPECT_EQ(reply["raw_tier"], "default_claude_max_20x");
  EXPECT_EQ(server.count, 2);
}

// A 401 whose body is cut short is still a 401: the sign-in is read again (Claude Code wrote a new
// token meanwhile) and the request repeated once with it.
TEST_F(PlanUsageTest, AnUnauthorizedAnswerCutShortStillRetriesWithTheNewToken) {
  const auto file = home.root() / ".claude" / ".credentials.json";
  testsupport::write_text(file,
                          R"({"claudeAiOauth": {"accessToken": "old-token", "subscriptionType": "pro"}})");
  std::vector<std::string> auth;
  server.before_answer = [&](int n) {
    if (n != 1) return;
    testsupport::write_text(file, R"({"claudeAiOauth": {"accessToken": "new-token"}})");
    Canned ok;
    ok.body = R"({"five_hour": {"utilization": 7}})";
    server.answer(ok);  // the next request succeeds
  };
  Canned cut;
  cut.status = 401;
  cut.cut_short = true;
  server.answer(cut);
  auto d = deps();
  d.read_credentials = [file] { return plan::read_credentials_file(file); };
  auto reply = plan::plan_usage(d);
  EXPECT_EQ(reply["state"], "ok") << reply.dump();
  EXPECT_EQ(reply["tier"], "Pro");
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0].find("Authorization")->second, "Bearer old-token");
  EXPECT_EQ(server.requests[1].find("Authorization")->second, "Bearer new-token");
}

TEST_F(PlanUsageTest, FailureTextsAreScrubbed) {
  reads = {creds("tok")};
  server.answer({500, "upstream said Bearer abc.def and sk-ant-api03-xyz"});
  auto reply = plan::plan_usage(deps());
  EXPECT_EQ(reply["message"], "Usage fetch failed (500): upstream said Bearer *** and sk-ant-***");
}

}  // namespace
