#pragma once
// Display currency and exchange rates from US dollars: the configured currency, the rate cache
// (in memory and in fx-rates.json), and fetching missing or day-old rates from the rate service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fx/entry.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace fx {

// Where rates come from. Tests point it at a local server with their own CA.
struct Service {
  std::string base_url;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{10000};
};

Service default_service();

struct CurrencyInfo {
  std::string code;
  std::string symbol;
  double rate = 1.0;
};
nlohmann::json to_json(const CurrencyInfo& info);

using Cache = runtime::Guarded<RateCache>;

std::string currency_symbol(std::string_view code);

// Three upper-case ASCII letters: the only codes that go into a request or into config.json.
bool is_currency_code(std::string_view code);

// Finite and within 0.0001 ..= 1,000,000.
bool rate_in_bounds(double rate);

// Younger than a day (saved_at in the future counts as now).
bool is_fresh(const Entry& entry, std::uint64_t now_seconds);

std::uint64_t now_seconds();

// The rate of `code` per US dollar: 1 for "USD", a fresh cached rate, a fetched one, or any
// cached one when the service fails.
std::optional<double> fetch_usd_rate(Cache& cache, const std::string& code, const Service& service);

// `currency` of config.json when it is an object with a string `code`; else "USD".
std::string configured_code();

// The `currency` command's answer; the US dollar when no rate can be had.
CurrencyInfo current_currency(Cache& cache, const Service& service);

// The rate of the configured currency, 1 when none is known.
double configured_currency_rate(Cache& cache, const Service& service);

// Stores a new display currency in config.json once its rate is known.
runtime::Result<CurrencyInfo> change_currency(Cache& cache, const std::string& code, const Service& service);

std::filesystem::path fx_cache_path();
RateCache load_fx_cache();
RateCache parse_fx_cache(std::string_view text);
std::string print_fx_cache(const RateCache& cache);
bool save_fx_cache(const RateCache& cache);

}  // namespace fx
