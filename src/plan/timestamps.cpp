// The snapshot history's two timestamp functions. The alert pass has its own, stricter reader.
#include <cstdio>
#include <string>

#include "plan/plan.h"

namespace plan {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Turns days since 1970-01-01 into a date. Years are counted from March, which puts the leap day
// last, in eras of 400 years or 146097 days. Day 0 becomes 719468, which is era 4, year 369 and
// day 306 of that year, and comes out as 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "dd", "+d" or "-d" (a negative value); the range is not checked.
std::optional<std::int64_t> two_char_field(std::string_view f) {
  if (digit(f[0]) && digit(f[1])) return (f[0] - '0') * 10 + (f[1] - '0');
  if ((f[0] == '+' || f[0] == '-') && digit(f[1])) return f[0] == '-' ? -(f[1] - '0') : (f[1] - '0');
  return std::nullopt;
}

// A sign takes one of the four positions, so "-123" is the year -123.
std::optional<std::int64_t> year_field(std::string_view f) {
  std::int64_t v = 0;
  std::size_t start = (f[0] == '+' || f[0] == '-') ? 1 : 0;
  for (std::size_t i = start; i < 4; ++i) {
    if (!digit(f[i])) return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return f[0] == '-' ? -v : v;
}

// Integer division truncates towards zero, but eras need rounding down: -1 over 400 must give -1,
// not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::string format_utc_timestamp(SystemTime t) {
  std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  const auto c = civil_from_days(secs / kSecondsPerDay);
  const std::int64_t rest = secs % kSecondsPerDay;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(c.year),
                c.month, c.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

std::optional<std::int64_t> parse_timestamp(std::string_view s) {
  // Nineteen characters reach through the seconds, so every fixed substr below is in range. The
  // separators between the fields are not checked.
  if (s.size() < 19) return std::nullopt;
  auto year = year_field(s.substr(0, 4));
  auto month = two_char_field(s.substr(5, 2));
  auto day = two_char_field(s.substr(8, 2));
  auto hour = two_char_field(s.substr(11, 2));
  auto minute = two_char_field(s.substr(14, 2));
  auto second = two_char_field(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  // A fraction is skipped, not rounded. What is left is the zone, and none at all counts as UTC.
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    while (i < rest.size() && digit(rest[i])) ++i;
    rest.remove_prefix(i);
  }
  std::int64_t offset = 0;
  if (rest.size() == 1) {
    if (rest[0] != 'Z' && rest[0] != 'z') return std::nullopt;
  } else if (rest.size() >= 2 && rest.size() <= 5) {
    // No accepted zone has this length, so "+0530" without its colon is refused.
    return std::nullopt;
  } else if (rest.size() >= 6) {
    auto oh = two_char_field(rest.substr(1, 2));
    auto om = two_char_field(rest.substr(4, 2));
    if (!oh || !om) return std::nullopt;
    const std::int64_t magnitude = *oh * 3600 + *om * 60;
    // The offset is what must be added to reach UTC, hence the reversed sign: "+02:00" gives
    // -7200.
    offset = rest[0] == '-' ? magnitude : -magnitude;
  }

  // Days from civil over the raw values, so a month of 13 runs into the next year.
  const std::int64_t y = *month < 3 ? *year - 1 : *year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  // March becomes 0 and February 11, matching the year shift above.
  const std::int64_t mp = (*month + 9) % 12;
  // The constant is 719469 days in seconds: the 719468 from 0000-03-01 to 1970-01-01, plus one
  // because the day field starts at 1.
  const std::int64_t date_seconds =
      (146097 * era + 365 * yoe + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + *day) * kSecondsPerDay -
      62162121600;
  const std::int64_t total = date_seconds + *hour * 3600 + *minute * 60 + *second + offset;
  if (total < 0) return std::nullopt;
  return total;
}

}  // namespace plan
