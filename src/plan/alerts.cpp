// The pace and alert pass over the tool's quota providers: pace keys on watched windows, the
// crossings of the warning level, the limit and a projected run-out, one notification each per
// quota period, remembered across restarts in status.json (for the run only when it cannot be written).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "i18n/i18n.h"
#include "plan/plan.h"
#include "platform/notifier.h"
#include "runtime/log.h"
#include "settings/prefs.h"
#include "tray/status.h"

namespace plan {
namespace {

// These English texts are also the catalog keys, so an edit here needs the same edit there or the
// notification falls back to English. The doubled percent sign prints as one: "at 80%".
constexpr const char* kWarningKey = "%1$@ · %2$@ at %3$lld%%";
constexpr const char* kLimitKey = "%1$@ · %2$@ limit reached";
constexpr const char* kRunsOutKey = "%1$@ %2$@ runs out at %3$@";
constexpr const char* kRunsOutBodyKey = "At this pace. Resets %@.";
constexpr double kFull = 100;
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// An empty text is refused too, so a field that passes has at least one digit.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Does no checking of its own: the callers pass two to four characters already known to be digits,
// so the sum cannot overflow.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day last and keeps it out of the month arithmetic. For 1970-01-01 the year
// becomes 1969, the era 4 and the day of the era 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table. parse_rfc3339_ms tests the month earlier in
// the same condition for that reason.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Saturating float-to-integer conversion; NaN gives 0.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63, the first value too large for int64. The cast is undefined outside
  // the range, so both ends are cut off before it.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::optional<std::string> json_string(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// False when time_t cannot hold the value or the year does not fit in std::tm, as with the
// extremes saturating_i64 can return.
bool local_tm(std::int64_t seconds, std::tm& out) {
  auto t = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return false;
  return ::localtime_r(&t, &out) != nullptr;
}

// The suffix becomes part of the keys kept in status.json. If one changed, stored keys would no
// longer match and a crossing already announced could be announced again in the same period.
const char* kind_suffix(QuotaCrossing::Kind kind) {
  switch (kind) {
    case QuotaCrossing::Kind::runs_out:
      return "runsOut";
    case QuotaCrossing::Kind::limit:
      return "limit";
    case QuotaCrossing::Kind::warning:
      break;
  }
  return "warning";
}

std::pair<std::string, std::optional<std::string>> notification_text(const QuotaCrossing& c, double now) {
  using Json = nlohmann::json;
  switch (c.kind) {
    case QuotaCrossing::Kind::warning:
      return {i18n::format_translated(kWarningKey, Json::array({c.name, c.label, c.warning_percent})),
              std::nullopt};
    case QuotaCrossing::Kind::limit:
      return {i18n::format_translated(kLimitKey, Json::array({c.name, c.label})), std::nullopt};
    case QuotaCrossing::Kind::runs_out:
      break;
  }
  std::string title = i18n::format_translated(
      kRunsOutKey, Json::array({c.name, c.label, format_reset_time(c.runs_out_at.value_or(0), now)}));
  std::optional<std::string> body;
  // A reset time that cannot be shown leaves the body out, rather than a sentence with a gap in
  // it.
  if (std::string reset = format_reset_time(c.resets_at.value_or(0), now); !reset.empty())
    body = i18n::format_translated(kRunsOutBodyKey, Json::array({reset}));
  return {title, body};
}

// The status files the log has said cannot keep the fired set, until one takes a store again:
// told once per run, not once per reply.
struct ToldUnkept {
  std::mutex mutex;
  std::set<std::string> paths;
};

ToldUnkept& told_unkept() {
  static ToldUnkept told;
  return told;
}

}  // namespace

// Gives seconds since 1970 in UTC, with milliseconds as the fraction. Fields are read at fixed
// positions and the zone must end the text, so trailing characters make it fail.
// "1970-01-01T01:00:00+01:00" gives 0.
std::optional<double> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DD, T/t/blank, hh:mm:ss, optional fraction, Z/z or +hh:mm/-hh:mm.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  for (auto [at, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
    if (!digits(s.substr(at, len))) return std::nullopt;
  const int year = number(s.substr(0, 4));
  const int month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  const int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2)),
            second = number(s.substr(17, 2));
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::string_view rest = s.substr(19);
  std::int64_t millis = 0;
  if (rest.starts_with('.')) {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    std::string frac(rest.substr(1, i - 1));
    // Pads or cuts to three digits: "5" becomes 500 ms and "1239" becomes 123 ms, cut off and not
    // rounded.
    frac.resize(3, '0');
    millis = number(frac.substr(0, 3));
    rest.remove_prefix(i);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             digits(rest.substr(1, 2)) && digits(rest.substr(4, 2))) {
    const int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 12:00 at
    // +02:00 is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  // The sum stays in whole milliseconds, which a double holds exactly for four-digit years, so the
  // division is the only step that rounds.
  return static_cast<double>(seconds * 1000 + millis) / 1000.0;
}

std::optional<std::string> format_rfc3339_ms(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double ms_f = std::round(seconds * 1000.0);  // half away from zero
  // The first milliseconds of the years 0 and 10000. Testing before the cast keeps it in range and
  // the printed year at four digits.
  constexpr double kYear0 = -62167219200000.0, kYear10000 = 253402300800000.0;
  if (ms_f < kYear0 || ms_f >= kYear10000) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(ms_f);
  // Rounds down, where plain division would round towards zero. For -1 ms this gives second -1 and
  // 999 ms, then day -1 and 86399 seconds, printed as 1969-12-31T23:59:59.999Z.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const std::int64_t millis = ms - secs * 1000;
  const std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t rest = secs - days * 86400;
  // civil from days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, the result
  // is 145999 / 365 = 399; the bare division would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March here, so 10 and 11 are January and February. They belong to the next
  // calendar year, hence the extra one in y.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                m, d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), static_cast<long long>(millis));
  return std::string(buf);
}

// A window that fails this test gets no pace sample, no pace key and no alert. For claude the
// label must be one of four, for codex it must hold no " · ", and the last four providers pass
// with any label.
bool is_watched_window(std::string_view provider_id, std::string_view label) {
  if (provider_id == "claude")
    return label == "5-hour" || label == "Weekly" || label == "Weekly · Opus" || label == "Weekly · Sonnet";
  if (provider_id == "codex") return label.find(" · ") == std::string_view::npos;
  return provider_id == "gemini" || provider_id == "kimi" || provider_id == "copilot" ||
         provider_id == "antigravity";
}

// Names one period of one quota. The reset time is rounded to the minute so that slight
// differences between replies do not look like a new period: 1199.6 and 1200.4 both give 1200.
// Without a reset time the part is "-", so such a quota stays in one period.
std::string quota_period_key(const QuotaWindowRecord& record) {
  std::string reset = "-";
  if (record.resets_at) {
    const std::int64_t minutes = saturating_i64(std::round(*record.resets_at / 60.0));
    std::int64_t seconds = 0;
    // A minute count near the int64 limits would overflow when multiplied, so the result is held
    // at the limit of the same sign.
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds))
      seconds =
          minutes < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    reset = std::to_string(seconds);
  }
  return record.name + "|" + record.label + "|" + reset;
}

// Local time: just the clock time when the instant falls on the same day as now, otherwise with
// the weekday, as in "Wed 14:05". Empty when either time has no local form.
std::string format_reset_time(double instant, double now) {
  std::tm at{}, today{};
  if (!local_tm(saturating_i64(std::floor(instant)), at) || !local_tm(saturating_i64(std::floor(now)), today))
    return "";
  char buf[64];
  // The day of the year alone would also match the same day in another year.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", at.tm_hour, at.tm_min);
  } else {
    std::snprintf(buf, sizeof buf, "%s %02d:%02d", kWeekdays[at.tm_wday % 7], at.tm_hour, at.tm_min);
  }
  return buf;
}

// Works only on its arguments and returns the new fired set with the crossings to announce. With a
// warning level of 80, readings of 85, 86, 100 and 85 in one period give a warning, nothing, the
// limit and nothing. A jump from 50 to 100 gives the limit alone.
CrossingsFound detect_quota_crossings(const std::vector<QuotaWindowRecord>& records,
                                      std::set<std::string> fired, std::uint32_t warn) {
  // A quota seen with another period forgets the keys of its past periods.
  for (const auto& r : records) {
    // The closing bars matter: without them "Weekly" would also match the keys of "Weekly · Opus",
    // and a period ending in 1200 those of one ending in 12000.
    const std::string prefix = r.name + "|" + r.label + "|";
    const std::string current = quota_period_key(r) + "|";
    std::erase_if(fired,
                  [&](const std::string& k) { return k.starts_with(prefix) && !k.starts_with(current); });
  }
  std::vector<QuotaCrossing> found;
  for (const auto& r : records) {
    // Without a usable percentage there is nothing to compare, but the keys of the quota's past
    // periods are already gone by now.
    if (!r.used_pct || !std::isfinite(*r.used_pct)) continue;
    const std::string period = quota_period_key(r);
    const double u = *r.used_pct;
    auto crossing = [&](QuotaCrossing::Kind kind) {
      QuotaCrossing c{kind, r.name, r.label, warn, std::nullopt, std::nullopt};
      if (kind == QuotaCrossing::Kind::runs_out) {
        c.runs_out_at = r.runs_out_at;
        c.resets_at = r.resets_at;
      }
      return c;
    };
    auto key = [&](QuotaCrossing::Kind kind) { return period + "|" + kind_suffix(kind); };
    // A projected run-out counts only below the limit and strictly before the reset. The insert
    // both tests and records the key, so a repeat adds nothing. The same window may still add a
    // warning below.
    if (r.runs_out_at && r.resets_at && u < kFull && *r.runs_out_at < *r.resets_at)
      if (fired.insert(key(QuotaCrossing::Kind::runs_out)).second)
        found.push_back(crossing(QuotaCrossing::Kind::runs_out));
    if (u >= kFull) {
      if (fired.insert(key(QuotaCrossing::Kind::limit)).second) {
        fired.insert(key(QuotaCrossing::Kind::warning));  // no warning after the limit in this period
        found.push_back(crossing(QuotaCrossing::Kind::limit));
      }
    } else if (u >= warn) {
      if (fired.insert(key(QuotaCrossing::Kind::warning)).second)
        found.push_back(crossing(QuotaCrossing::Kind::warning));
    }
  }
  return {std::move(fired), std::move(found)};
}

// Detection runs inside the status update, so it starts from the fired set held there and its
// result goes back in the same update.
StoredCrossings store_quota_crossings(const std::vector<QuotaWindowRecord>& records, std::uint32_t warn) {
  StoredCrossings out;
  // A status.json that cannot be written is kept in memory by its writer, so a crossing is still
  // announced once per run; only a restart may announce it again.
  auto stored = tray::update_tray_status([&](tray::TrayStatus& status) {
    auto result = detect_quota_crossings(records, std::move(status.quota_crossings_fired), warn);
    status.quota_crossings_fired = std::move(result.fired);
    out.crossings = std::move(result.crossings);
  });
  auto& told = told_unkept();
  std::lock_guard guard(told.mutex);
  const std::string where = tray::tray_status_path().value_or(std::filesystem::path()).string();
  // A successful store forgets the path, so a later failure is reported again. While failures
  // continue, only the first one fills `unkept`.
  if (stored)
    told.paths.erase(where);
  else if (told.paths.insert(where).second)
    out.unkept = stored.error();
  return out;
}

// A missing key, a wrong type or a percentage other than 70, 80 or 90 leaves the default in place;
// 75 and 80.0 are both ignored.
AlertSettings alert_settings(const json::Value& s) {
  AlertSettings out;
  if (!s.is_object()) return out;
  if (auto it = s.find("quotaCrossingAlerts"); it != s.end() && it->is_boolean())
    out.alerts = it->get<bool>();
  if (auto it = s.find("quotaWarningPercent"); it != s.end() && it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v == 70 || v == 80 || v == 90) out.warning_percent = static_cast<std::uint32_t>(v);
  }
  return out;
}

QuotaEffects default_quota_effects() {
  QuotaEffects e;
  // Wall-clock time in seconds since 1970, the same scale as the parsed reset times it is compared
  // with.
  e.now = [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
  };
  e.notify = platform::show_notification;
  e.read_settings = settings::read_windows_settings;
  e.store_crossings = store_quota_crossings;
  e.log = [](std::string_view line) { runtime::log_line(line); };
  return e;
}

// Adds the pace keys to `providers` in place, then stores the crossings and announces them. The
// clock is read once, so all samples, estimates and texts of one reply share the same moment.
void process_quota_reply(json::Value& providers, quota_pace::SharedHistory& history,
                         const QuotaEffects& effects) {
  const double now = effects.now();
  std::vector<QuotaWindowRecord> records;
  {
    // Held for the scan alone: the samples are shared, while the settings, the status file and the
    // notifications below are handled after its release.
    std::lock_guard lock(history.mutex);
    if (providers.is_array()) {
      for (auto& provider : providers) {
        if (!provider.is_object()) continue;
        auto available = provider.find("available");
        auto windows = provider.find("windows");
        // Only a JSON true passes; a 1 or the text "true" skips the provider.
        if (available == provider.end() || *available != true || windows == provider.end() ||
            !windows->is_array())
          continue;
        const std::string id = json_string(provider, "id").value_or("");
        const std::string name = json_string(provider, "name").value_or(id);
        for (auto& window : *windows) {
          QuotaWindowRecord record;
          record.name = name;
          if (window.is_object()) {
            record.label = json_string(window, "label").value_or("");
            if (auto u = window.find("usedPct"); u != window.end() && u->is_number())
              record.used_pct = u->get<double>();
            if (auto r = json_string(window, "resetsAt")) record.resets_at = parse_rfc3339_ms(*r);
          }
          if (!is_watched_window(id, record.label)) continue;
          // An estimate needs both a percentage and a reset time. A window lacking either still
          // joins the records below, where a percentage alone can cross the warning level or the
          // limit.
          if (record.used_pct && std::isfinite(*record.used_pct) && record.resets_at) {
            const std::string key = name + "|" + record.label;
            // The reading is recorded before the estimate is made, so that the estimate can take
            // it into account.
            quota_pace::record_quota_sample(history.samples, key, {*record.used_pct, *record.resets_at, now},
                                            now);
            auto pace = quota_pace::estimate_pace(history.samples, key, *record.resets_at, now);
            if (pace.kind == quota_pace::PaceEstimate::Kind::runs_out_at) {
              // Set even when the time cannot be written as text, so the crossing check sees it
              // although the window gets no key.
              record.runs_out_at = pace.runs_out_at;
              if (auto text = format_rfc3339_ms(pace.runs_out_at); text && window.is_object())
                window["runsOutAt"] = *text;
            } else if (pace.kind == quota_pace::PaceEstimate::Kind::lasts_until_reset && window.is_object()) {
              window["lastsUntilReset"] = true;
            }
          }
          records.push_back(std::move(record));
        }
      }
    }
  }
  const AlertSettings settings = alert_settings(effects.read_settings());
  // Stored before anything is shown, so a notification that fails does not come up again with the
  // next reply.
  auto stored = effects.store_crossings(records, settings.warning_percent);
  if (stored.unkept)
    effects.log("tallyfox: failed to persist quota crossings: " + *stored.unkept +
                "; the alerts shown are remembered until the app quits, so a restart may show them again");
  // The fired set is already stored: switching alerts on later does not replay these.
  if (!settings.alerts) return;
  for (const auto& c : stored.crossings) {
    auto [title, body] = notification_text(c, now);
    // A failure is logged and the loop goes on, so one lost notification does not hold back the
    // others.
    if (auto shown = effects.notify(title, body); !shown)
      effects.log("tallyfox: quota notification failed: " + shown.error());
  }
}

}  // namespace plan
