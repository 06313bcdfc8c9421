#pragma once
// One cached exchange rate: units of a currency per US dollar, and when it was fetched.
#include <cstdint>
#include <map>
#include <string>

namespace fx {

struct Entry {
  double rate = 0;
  std::uint64_t saved_at = 0;  // seconds since the Unix epoch
};

using RateCache = std::map<std::string, Entry>;  // by currency code

}  // namespace fx
