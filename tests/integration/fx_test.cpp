// Currency and exchange rates against a real HTTPS rate service on 127.0.0.1 that trusts only a
// certificate authority made for this test.
#include "fx/fx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/commands_settings.h"
#include "settings/config.h"
#include "support/fake_backend.h"
#include "support/https_server.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace {

using Json = nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;

// Seeds one rate directly, so a test picks both its value and its age; an entry already stored
// under the code is overwritten.
void put(fx::Cache& cache, const std::string& code, fx::Entry entry) {
  auto lock = cache.lock();
  (**lock)[code] = entry;
}

// What the rate service does next.
struct Script {
  // The handler runs on a server thread while the test thread changes the script, so the handler
  // and the answer methods hold this mutex around the plain fields. The request counter is atomic
  // and is bumped outside it.
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::atomic<int> requests{0};
  std::string last_to;

  // The rate is pasted in as raw JSON text, so a caller can also send a wrong type: "0.75" for GBP
  // gives {"GBP":0.75}, while a value with its own quotes arrives as a string. Status and delay
  // are reset so an earlier failure does not leak into this answer.
  void answer_rate(const std::string& code, const std::string& rate) {
    std::lock_guard g(mutex);
    status = 200;
    delay = std::chrono::milliseconds{0};
    body = R"({"amount":1.0,"base":"USD","rates":{")" + code + "\":" + rate + "}}";
  }
  // Leaves the delay as it was; only answer_rate clears it.
  void answer_status(int s) {
    std::lock_guard g(mutex);
    status = s;
    body = "{}";
  }
};

class Fx : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::HttpsServer>(home_.root() / "tls");
    server_->routes().Get("/latest", [this](const httplib::Request& req, httplib::Response& res) {
      script_.requests++;
      std::chrono::milliseconds delay;
      {
        std::lock_guard g(script_.mutex);
        script_.last_to = req.get_param_value("to");
        // A wrong base is reported through last_to, so a test that compares it with the expected
        // code fails with a readable value.
        if (req.get_param_value("from") != "USD") script_.last_to = "(from missing)";
        res.status = script_.status;
        res.set_content(script_.body, "application/json");
        delay = script_.delay;
      }
      // Sleeps after the mutex is released, so a slow answer does not block the test from changing
      // the script.
      std::this_thread::sleep_for(delay);
    });
    server_->start();
    // Built after start(), from the address and certificate file of the running server. Tests that
    // need a shorter timeout copy this and change the copy.
    service_ = fx::Service{server_->base_url(), server_->ca_file(), std::chrono::milliseconds{2000}};
  }

  // Parses the file afresh, so it shows what was really saved and not what cache_ holds in memory.
  fx::RateCache disk_cache() { return fx::parse_fx_cache(read_text(fx::fx_cache_path())); }

  // Declared first and so destroyed last: the server keeps its TLS files below this directory.
  testsupport::TempHome home_;
  std::unique_ptr<testsupport::HttpsServer> server_;
  Script script_;
  fx::Service service_;
  fx::Cache cache_;
};

TEST_F(Fx, UsdNeedsNoRateAndNoRequest) {
  EXPECT_EQ(fx::fetch_usd_rate(cache_, "USD", service_), 1.0);
  auto info = fx::current_currency(cache_, service_);
  EXPECT_EQ(fx::to_json(info), (Json{{"code", "USD"}, {"symbol", "$"}, {"rate", 1.0}}));
  EXPECT_EQ(script_.requests, 0);
}

TEST_F(Fx, FreshCacheAnswersWithoutARequestAndADayOldOneAsksOnce) {
  auto now = fx::now_seconds();
  // The two entries sit on either side of the limit: at 86399 seconds a rate still counts as
  // fresh, at exactly 86400 it is fetched again.
  put(cache_, "EUR", fx::Entry{0.9, now - 86399});
  put(cache_, "GBP", fx::Entry{0.7, now - 86400});
  script_.answer_rate("GBP", "0.75");
  EXPECT_EQ(fx::fetch_usd_rate(cache_, "EUR", service_), 0.9);
  EXPECT_EQ(script_.requests, 0);
  EXPECT_EQ(fx::fetch_usd_rate(cache_, "GBP", service_), 0.75);
  EXPECT_EQ(script_.requests, 1);
  EXPECT_EQ(script_.last_to, "GBP");
  EXPECT_EQ(fx::fetch_usd_rate(cache_, "GBP", service_), 0.75);  // now fresh
  EXPECT_EQ(script_.requests, 1);
  auto disk = disk_cache();
  // EUR was only put into memory, yet it is on disk too: a successful fetch saves the whole cache,
  // not just the new rate.
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk["GBP"].rate, 0.75);
  EXPECT_GE(disk["GBP"].saved_at, now);
  std::string text = read_text(fx::fx_cache_path());
  // Pins the file format: compact JSON without spaces, EUR before GBP, and rate before saved_at.
  EXPECT_EQ(text.rfind(R"({"EUR":{"rate":0.9,"saved_at":)", 0), 0u) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(Fx, OutOfBoundsRatesAreRejected) {
  // One value below the minimum, one above the maximum, and one number sent as a string.
  for (const char* rate : {"0.00005", "2000000", "\"1.2\""}) {
    SCOPED_TRACE(rate);
    script_.answer_rate("EUR", rate);
    fx::Cache empty;
    EXPECT_EQ(fx::fetch_usd_rate(empty, "EUR", service_), std::nullopt);
    fx::Cache old;
    // A saved_at of 1 is long stale, so the service is asked first and the old rate returns only
    // because the answer is rejected.
    put(old, "EUR", fx::Entry{0.8, 1});
    EXPECT_EQ(fx::fetch_usd_rate(old, "EUR", service_), 0.8);
  }
  // Both limits are themselves accepted. Each round needs its own empty cache, or the first JPY
  // rate would still be fresh and answer the second.
  for (const char* rate : {"0.0001", "1000000"}) {
    script_.answer_rate("JPY", rate);
    fx::Cache empty;
    EXPECT_EQ(fx::fetch_usd_rate(empty, "JPY", service_), std::stod(rate));
  }
}

TEST_F(Fx, ServerErrorOrTimeoutFallsBack) {
  testsupport::write_text(home_.config_dir() / "config.json", R"({"currency":{"code":"EUR","symbol":"€"}})");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "500" : "timeout");
    if (round == 0) {
      script_.answer_status(500);
    } else {
      // This must come before the lock below: answer_rate takes the same non-recursive mutex, and
      // it would also reset the delay to zero.
      script_.answer_rate("EUR", "0.9");
      std::lock_guard g(script_.mutex);
      script_.delay = std::chrono::milliseconds{1500};
    }
    fx::Service quick = service_;
    // 300 ms runs out well before the 1500 ms delay, while the 500 round keeps ample time so that
    // the status alone causes the failure.
    quick.timeout = std::chrono::milliseconds{round == 0 ? 2000 : 300};
    fx::Cache empty;
    // Without any older rate the whole currency falls back to dollars, so a euro sign is never
    // paired with a rate of 1.0.
    EXPECT_EQ(fx::to_json(fx::current_currency(empty, quick)),
              (Json{{"code", "USD"}, {"symbol", "$"}, {"rate", 1.0}}));
    EXPECT_EQ(fx::configured_currency_rate(empty, quick), 1.0);
    fx::Cache old;
    put(old, "EUR", fx::Entry{0.8, 1});
    EXPECT_EQ(fx::to_json(fx::current_currency(old, quick)),
              (Json{{"code", "EUR"}, {"symbol", "\u20AC"}, {"rate", 0.8}}));
    EXPECT_EQ(fx::configured_currency_rate(old, quick), 0.8);
  }
}

TEST_F(Fx, ConfiguredCodeAndSymbols) {
  const std::vector<std::pair<const char*, const char*>> configs = {
      {R"({"currency":{"code":"EUR"}})", "EUR"},
      {R"({"currency":{"code":7}})", "USD"},
      {R"({"currency":"EUR"})", "USD"},
      {R"({"currency":{"code":""}})", ""},
      {"not json", "USD"},
  };
  for (const auto& [text, code] : configs) {
    write_text(home_.config_dir() / "config.json", text);
    EXPECT_EQ(fx::configured_code(), code) << text;
  }
  // Codes without a sign of their own come back unchanged, and the lookup is case-sensitive: "eur"
  // yields "eur", not the euro sign.
  const std::vector<std::pair<const char*, const char*>> symbols = {
      {"USD", "$"},      {"MXN", "$"},      {"EUR", "\u20AC"}, {"GBP", "\u00A3"}, {"CNY", "\u00A5"},
      {"KRW", "\u20A9"}, {"INR", "\u20B9"}, {"BRL", "R$"},     {"CHF", "CHF"},    {"DKK", "kr"},
      {"ZAR", "R"},      {"RON", "RON"},    {"eur", "eur"},
  };
  for (const auto& [code, symbol] : symbols) EXPECT_EQ(fx::currency_symbol(code), symbol) << code;
}

TEST_F(Fx, CacheFileIsReadStrictly) {
  // A zero rate drops just its own entry, but a missing saved_at in GBP discards the valid EUR as
  // well. A repeated key inside an entry is refused if it is rate, yet tolerated inside the
  // unknown note. Text after the closing brace voids the file.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"EUR":{"rate":0.9,"saved_at":5},"JPY":{"rate":0,"saved_at":5}})", {"EUR"}},
      {R"({"EUR":{"rate":0.9,"saved_at":-5}})", {}},
      {R"({"EUR":{"rate":0.9,"saved_at":5.5}})", {}},
      {R"({"EUR":{"rate":0.9,"saved_at":5},"GBP":{"rate":0.7}})", {}},
      {R"({"EUR":{"rate":0.9,"rate":0.8,"saved_at":5}})", {}},
      {R"({"EUR":{"rate":0.9,"saved_at":5,"note":{"a":1,"a":2}}})", {"EUR"}},
      {R"({"EUR":{"rate":0.5,"saved_at":5},"EUR":{"rate":0.9,"saved_at":6}})", {"EUR"}},
      {R"([])", {}},
      {R"({"EUR":{"rate":0.9,"saved_at":5}} x)", {}},
  };
  for (const auto& [text, codes] : cases) {
    write_text(fx::fx_cache_path(), text);
    auto cache = fx::load_fx_cache();
    std::vector<std::string> got;
    for (const auto& [code, entry] : cache) got.push_back(code);
    EXPECT_EQ(got, codes) << text;
  }
  // The table compares codes only, so this checks which duplicate wins: the last one, 0.9.
  write_text(fx::fx_cache_path(), R"({"EUR":{"rate":0.5,"saved_at":5},"EUR":{"rate":0.9,"saved_at":6}})");
  EXPECT_EQ(fx::load_fx_cache()["EUR"].rate, 0.9);
}

// The commands, through the dispatch, with the state and event channel the app uses.
class FxCommands : public Fx {
 protected:
  void SetUp() override {
    Fx::SetUp();
    // Commands and app state belong to the process, not to one test, so they are set up once.
    // Rates cached there outlive a test, which is why the tests below each fetch a different code.
    static std::once_flag once;
    std::call_once(once, [] {
      app::register_settings_commands();
      shell::manage(std::make_shared<app::AppState>());
    });
    shell::install(&backend_);
    point_fx_at(service_.base_url, service_.ca_file);
  }
  // The backend is a member of this fixture and must be detached before it is destroyed. The
  // endpoints live in the shared state, so they are put back too.
  void TearDown() override {
    shell::install(nullptr);
    auto production = app::production_endpoints();
    point_fx_at(production.fx, std::nullopt);
  }
  // ASSERT_TRUE returns from the enclosing function, so this helper has to return void; a failure
  // here does not stop its caller.
  static void point_fx_at(const std::string& origin, std::optional<std::filesystem::path> ca_file) {
    auto held = shell::state<app::AppState>()->endpoints.lock();
    ASSERT_TRUE(held);
    (*held)->fx = origin;
    (*held)->ca_file = std::move(ca_file);
  }
  testsupport::FakeBackend backend_;
};

TEST_F(FxCommands, SetCurrencyWritesConfigAndTellsEveryWindow) {
  script_.answer_rate("RON", "4.6");
  auto answer = testsupport::invoke("set_currency", {{"code", "RON"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  Json info = {{"code", "RON"}, {"symbol", "RON"}, {"rate", 4.6}};
  EXPECT_EQ(answer.value, info);
  // Only code and symbol are stored; the rate stays out of the config.
  EXPECT_EQ(read_text(home_.config_dir() / "config.json"),
            "{\n  \"currency\": {\n    \"code\": \"RON\",\n    \"symbol\": \"RON\"\n  }\n}");
  auto events = backend_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tallyfox://currency-changed");
  EXPECT_EQ(events[0].payload, info);
  EXPECT_FALSE(events[0].only);

  auto current = testsupport::invoke("currency");
  EXPECT_EQ(current.value, info);

  // Back to dollars: no request, the member goes away.
  int before = script_.requests;
  auto usd = testsupport::invoke("set_currency", {{"code", "USD"}});
  EXPECT_EQ(usd.value, (Json{{"code", "USD"}, {"symbol", "$"}, {"rate", 1.0}}));
  EXPECT_EQ(read_text(home_.config_dir() / "config.json"), "{}");
  EXPECT_EQ(script_.requests, before);
}

TEST_F(FxCommands, SetCurrencyRefusesWhatIsNotACodeAndAnUnavailableRate) {
  // Wrong case, wrong length, a space, path characters, an extra query parameter and a non-ASCII
  // letter. All are refused before any request goes out.
  for (const char* code : {"eur", "EU", "EURO", "E R", "../", "EUR&to=GBP", "\u00C9UR"}) {
    auto answer = testsupport::invoke("set_currency", {{"code", code}});
    EXPECT_FALSE(answer.ok) << code;
    EXPECT_EQ(answer.value, "invalid currency code: use three upper-case letters, such as EUR");
  }
  EXPECT_EQ(script_.requests, 0);

  script_.answer_rate("EUR", "0.00005");
  auto unavailable = testsupport::invoke("set_currency", {{"code", "EUR"}});
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.value, "Exchange rate for EUR is unavailable right now");
  // The rate is obtained before anything is written, so a failure leaves no config behind and
  // sends no event.
  EXPECT_FALSE(std::filesystem::exists(home_.config_dir() / "config.json"));
  EXPECT_TRUE(backend_.events().empty());
}

TEST_F(FxCommands, ConfigLockHeldLongerThanTheWaitFailsButKeepsTheRate) {
  script_.answer_rate("CHF", "0.88");
  std::filesystem::create_directories(home_.config_dir());
  // The mere presence of this file makes the lock count as held, so the command waits and then
  // gives up.
  write_text(home_.config_dir() / ".config.lock", "");
  auto answer = testsupport::invoke("set_currency", {{"code", "CHF"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "config lock is held by another process");
  EXPECT_TRUE(backend_.events().empty());
  auto state = shell::state<app::AppState>();
  // The rate was fetched and cached before the config lock was tried, so it survives the failed
  // write.
  EXPECT_EQ(state->fx_rates.copy().value()["CHF"].rate, 0.88);
}

}  // namespace
