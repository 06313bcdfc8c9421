// The four commands behind the consent card, the privacy switch and the page's events.
#include <ctime>

#include "settings/prefs.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

Json status_json(const Identity& id, const std::optional<std::string>& country) {
  return Json{{"enabled", id.enabled},
              {"onboarded", id.onboarded},
              {"source", source_name(id.source)},
              {"country", country ? Json(*country) : Json(nullptr)},
              {"defaultEnabled", true}};
}

std::string utc_stamp(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A damaged settings file is kept aside by the first change, and this answer may be that change:
// the reply carries the notice so the card or the switch can say where the bytes went.
constexpr const char* kNoticeMember = "notice";

Json with_notice(Json reply, const std::string& kept_aside) {
  if (!kept_aside.empty()) reply[kNoticeMember] = kept_aside;
  return reply;
}

runtime::Status store_decision(Telemetry& t, const Json& patch, std::string* kept_aside) {
  auto r = settings::patch_windows_settings(patch, kept_aside);
  if (r) return {};
  t.options.log("tallyfox: failed to store the telemetry decision: " + r.error());
  return std::move(r).take_error();
}

}  // namespace

Json status_snapshot(Telemetry& t) { return status_json(refresh_identity(t), t.options.country); }

runtime::Result<Json> record_consent(Telemetry& t, bool enabled) {
  // The question is asked once: a card another window still showed cannot overturn the answer
  // given first. The switch is where it changes.
  if (Identity id = refresh_identity(t); id.source == Source::desktop || id.onboarded)
    return status_snapshot(t);
  Json patch{{"telemetryEnabled", enabled}, {"telemetryOnboardedAt", utc_stamp(t.options.now_unix())}};
  if (!enabled) patch["telemetryInstallId"] = new_install_id();
  std::string kept_aside;
  // Not stored (a full disk): the card says why and asks again.
  if (auto stored = store_decision(t, patch, &kept_aside); !stored) return std::move(stored).take_error();
  Identity id = refresh_identity(t);
  if (id.enabled) track(t, "app_open", nullptr);
  return with_notice(status_json(id, t.options.country), kept_aside);
}

runtime::Result<Json> set_telemetry_enabled(Telemetry& t, bool enabled) {
  std::string kept_aside;
  if (refresh_identity(t).source != Source::desktop) {
    Json patch{{"telemetryEnabled", enabled}};
    if (!enabled) {
      patch["telemetryInstallId"] = new_install_id();
      if (auto locked = t.inner.lock()) {
        clear_queue((*locked)->queue);
        persist_queue(t, (*locked)->queue);
      }
    }
    if (auto stored = store_decision(t, patch, &kept_aside); !stored) return std::move(stored).take_error();
  }
  return with_notice(status_snapshot(t), kept_aside);
}

void track_from_page(Telemetry& t, std::string_view name, const Json& props) {
  if (is_page_name(name)) track(t, name, props);
}

Json telemetry_status(Telemetry* t) { return t ? status_snapshot(*t) : Json(nullptr); }
runtime::Result<Json> telemetry_consent(Telemetry* t, bool enabled) {
  if (!t) return Json(nullptr);
  return record_consent(*t, enabled);
}
runtime::Result<Json> telemetry_set_enabled(Telemetry* t, bool enabled) {
  if (!t) return Json(nullptr);
  return set_telemetry_enabled(*t, enabled);
}
Json telemetry_track(Telemetry* t, std::string_view name, const Json& props) {
  if (t) track_from_page(*t, name, props);
  return nullptr;
}

}  // namespace telemetry
