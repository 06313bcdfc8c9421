/*
 * Turns the configured display currency into a code, a symbol and a rate per US dollar. A lookup
 * tries the shared in-memory cache, then the rate service, then a cached rate of any age. A newly
 * fetched rate goes into that cache and from there into a JSON file, which the loading functions
 * read back into a map. Callers that display amounts fall back to the dollar when no rate is
 * found, while a change of currency fails instead and leaves the configuration as it was.
 */
#include "fx/fx.h"

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "http/http.h"
#include "json/json.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "settings/config.h"
#include "settings/document.h"

namespace fx {
namespace {

using Json = nlohmann::json;

constexpr const char* kServiceBase = "https://api.frankfurter.app";
constexpr const char* kLatestPath = "/latest?from=USD&to=";
constexpr double kMinRate = 0.0001;
constexpr double kMaxRate = 1000000.0;
constexpr std::uint64_t kFreshSeconds = 86400;
constexpr const char* kAppFolder = "tallyfox-menubar";
constexpr const char* kCacheFile = "fx-rates.json";

const std::map<std::string_view, std::string_view>& symbols() {
  static const std::map<std::string_view, std::string_view> table = {
      {"USD", "$"},      {"CAD", "$"},      {"AUD", "$"},      {"NZD", "$"},      {"HKD", "$"},
      {"SGD", "$"},      {"MXN", "$"},      {"EUR", "\u20AC"}, {"GBP", "\u00A3"}, {"JPY", "\u00A5"},
      {"CNY", "\u00A5"}, {"KRW", "\u20A9"}, {"INR", "\u20B9"}, {"BRL", "R$"},     {"CHF", "CHF"},
      {"SEK", "kr"},     {"DKK", "kr"},     {"ZAR", "R"},
  };
  return table;
}

// Gives nothing when the cache is poisoned, the code is absent, or the entry is stale and
// `fresh_only` is set. The lock ends with this call, so it is not held while the service is asked.
std::optional<double> cached(Cache& cache, const std::string& code, bool fresh_only, std::uint64_t now) {
  auto lock = cache.lock_if_healthy();
  if (!lock) return std::nullopt;
  auto it = (*lock)->find(code);
  if (it == (*lock)->end()) return std::nullopt;
  if (fresh_only && !is_fresh(it->second, now)) return std::nullopt;
  return it->second.rate;
}

// Any failure, from transport to an unexpected JSON shape, gives none. For EUR, a body of
// {"rates":{"EUR":0.9}} gives 0.9. The range is left to the caller to check.
std::optional<double> ask_service(const std::string& code, const Service& service) {
  http::Options options;
  options.timeout = service.timeout;
  options.connect_timeout = service.timeout;
  options.ca_file = service.ca_file;
  options.redirects = http::Redirects::same_origin;
  http::Client client(options);
  auto response = client.get(service.base_url + kLatestPath + code);
  // A body cut at the size cap is refused even when its status is 200.
  if (!response || response->truncated || response->status < 200 || response->status > 299)
    return std::nullopt;
  auto body = json::parse_lenient(response->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto rates = body->find("rates");
  if (rates == body->end() || !rates->is_object()) return std::nullopt;
  auto rate = rates->find(code);
  if (rate == rates->end() || !rate->is_number()) return std::nullopt;
  return rate->get<double>();
}

}  // namespace

Service default_service() { return Service{kServiceBase, std::nullopt, std::chrono::milliseconds{10000}}; }

Json to_json(const CurrencyInfo& info) {
  return Json{{"code", info.code}, {"symbol", info.symbol}, {"rate", info.rate}};
}

// A code without an entry serves as its own symbol, so "PLN" gives "PLN".
std::string currency_symbol(std::string_view code) {
  auto it = symbols().find(code);
  return std::string(it == symbols().end() ? code : it->second);
}

bool is_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

bool rate_in_bounds(double rate) { return std::isfinite(rate) && rate >= kMinRate && rate <= kMaxRate; }

bool is_fresh(const Entry& entry, std::uint64_t now) {
  // Unsigned subtraction would wrap for a time in the future, making a new entry look ancient. An
  // age of 86399 is fresh, 86400 is not.
  std::uint64_t age = now > entry.saved_at ? now - entry.saved_at : 0;
  return age < kFreshSeconds;
}

std::uint64_t now_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<double> fetch_usd_rate(Cache& cache, const std::string& code, const Service& service) {
  if (code == "USD") return 1.0;
  // A poisoned cache ends the lookup before any request is made; only USD still has a rate.
  if (cache.poisoned()) return std::nullopt;
  std::uint64_t now = now_seconds();
  if (auto fresh = cached(cache, code, true, now)) return fresh;
  // Only a well-formed code is put into the request address.
  if (is_currency_code(code)) {
    // An out-of-range rate counts as a failed fetch and falls through to the cached one. No lock
    // is held during the request, so two threads may fetch the same code, and the later store
    // wins.
    if (auto rate = ask_service(code, service); rate && rate_in_bounds(*rate)) {
      auto lock = cache.lock_if_healthy();
      // The cache may have been poisoned during the request; the rate is still good for this
      // caller, just not stored.
      if (!lock) return rate;
      (**lock)[code] = Entry{*rate, now_seconds()};
      // Saving under the lock keeps the file's writes in the order of the map's changes. A failed
      // save does not affect the rate returned.
      save_fx_cache(**lock);
      return rate;
    }
  }
  return cached(cache, code, false, now);
}

// The code is returned as stored, without a format check, so "eur" comes through and can then
// match only a cached entry.
std::string configured_code() {
  Json config = settings::read_config_lenient();
  auto it = config.find("currency");
  if (it != config.end() && it->is_object()) {
    auto code = it->find("code");
    if (code != it->end() && code->is_string()) return code->get<std::string>();
  }
  return "USD";
}

CurrencyInfo current_currency(Cache& cache, const Service& service) {
  std::string code = configured_code();
  CurrencyInfo usd{"USD", "$", 1.0};
  if (code == "USD") return usd;
  auto rate = fetch_usd_rate(cache, code, service);
  // Code, symbol and rate fall back together, so a dollar amount is never shown under another
  // currency's symbol.
  if (!rate) return usd;
  return CurrencyInfo{code, currency_symbol(code), *rate};
}

double configured_currency_rate(Cache& cache, const Service& service) {
  std::string code = configured_code();
  if (code == "USD") return 1.0;
  return fetch_usd_rate(cache, code, service).value_or(1.0);
}

// The configuration is written last, so a bad code or a missing rate leaves the old currency in
// place. A stale cached rate is enough to succeed.
runtime::Result<CurrencyInfo> change_currency(Cache& cache, const std::string& code, const Service& service) {
  if (!is_currency_code(code))
    return runtime::fail("invalid currency code: use three upper-case letters, such as EUR");
  std::string symbol = currency_symbol(code);
  auto rate = fetch_usd_rate(cache, code, service);
  if (!rate) return runtime::fail("Exchange rate for " + code + " is unavailable right now");
  if (auto saved = settings::save_currency_config(code, symbol); !saved) return std::move(saved).take_error();
  return CurrencyInfo{code, symbol, *rate};
}

std::filesystem::path fx_cache_path() {
  auto local = platform::local_data_dir();
  std::filesystem::path folder = local ? *local / kAppFolder : std::filesystem::path(".");
  return folder / kCacheFile;
}

// A malformed entry discards the whole cache, while a well-formed one with a rate out of bounds is
// only skipped: a rate of 0 loses that currency alone.
RateCache parse_fx_cache(std::string_view text) {
  // Within an entry a repeated `rate` or `saved_at` spoils the file; a repeated code does not
  // (the later one wins).
  auto doc = json::parse_lenient(text, [](int depth, std::string_view key, bool repeated) {
    return !(repeated && depth == 2 && (key == "rate" || key == "saved_at"));
  });
  if (!doc || !doc->is_object()) return {};
  RateCache out;
  for (const auto& [code, entry] : doc->items()) {
    if (!entry.is_object()) return {};
    auto rate = entry.find("rate");
    auto saved = entry.find("saved_at");
    // A negative or fractional `saved_at` also empties the result, since only an unsigned integer
    // is accepted.
    if (rate == entry.end() || !rate->is_number() || saved == entry.end() || !saved->is_number_unsigned())
      return {};
    double r = rate->get<double>();
    if (rate_in_bounds(r)) out[code] = Entry{r, saved->get<std::uint64_t>()};
  }
  return out;
}

RateCache load_fx_cache() {
  auto text = json::read_file(fx_cache_path());
  if (!text) return {};
  return parse_fx_cache(*text);
}

std::string print_fx_cache(const RateCache& cache) {
  Json doc = Json::object();
  for (const auto& [code, entry] : cache)
    doc[code] = Json{{"rate", entry.rate}, {"saved_at", entry.saved_at}};
  return json::compact(doc);
}

bool save_fx_cache(const RateCache& cache) {
  auto path = fx_cache_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A folder that cannot be created becomes the same kind of status as a failed write, so both are
  // logged below.
  auto written = ec ? runtime::Status(
                          runtime::fail("cannot create " + path.parent_path().string() + ": " + ec.message()))
                    : json::write_file_atomic(path, print_fx_cache(cache), 0644);
  if (!written) runtime::log_line("tallyfox: failed to cache the exchange rates: " + written.error());
  return written.ok();
}

}  // namespace fx
