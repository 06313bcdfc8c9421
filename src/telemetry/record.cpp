// track: the one way an event is recorded, with the whitelist and the property sanitiser.
#include <array>
#include <cmath>

#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

constexpr std::array<std::string_view, 12> kTracked = {
    "app_open",      "app_close",     "glance_open",    "popover_open",
    "update_click",  "dock_enabled",  "settings_open",  "dock_disabled",
    "dock_drag_end", "update_result", "usage_snapshot", "dock_provider_switch"};
// Each name here is in kTracked too; a name added only here would pass is_page_name and then be
// dropped by track.
constexpr std::array<std::string_view, 6> kFromPage = {
    "popover_open", "settings_open", "update_click", "glance_open", "dock_drag_end", "dock_provider_switch"};
constexpr std::chrono::milliseconds kPersistDelay{2000};

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the cut
  // falls where character n + 1 starts, never inside a sequence. With n = 2, "aéb" is cut at byte
  // 3, before the "b".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

bool is_tracked_name(std::string_view name) {
  for (auto n : kTracked)
    if (n == name) return true;
  return false;
}

bool is_page_name(std::string_view name) {
  for (auto n : kFromPage)
    if (n == name) return true;
  return false;
}

// The budget is one counter shared by the whole tree: each kept scalar takes one, containers take
// none. An empty result tells the caller to leave the value out.
std::optional<Json> sanitize_value(const Json& v, int level, std::size_t& budget) {
  if (v.is_null() || v.is_discarded() || v.is_binary()) return std::nullopt;
  if (v.is_boolean() || v.is_number() || v.is_string()) {
    if (budget == 0) return std::nullopt;
    // JSON has no form for NaN or infinity, so these are dropped before they use budget.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return std::nullopt;
    --budget;
    if (v.is_string()) return Json(cut_chars(v.get_ref<const std::string&>(), kMaxChars));
    return v;
  }
  // Scalars have already returned, so the depth limit stops containers only: at level 5 a number
  // is kept and an array is dropped.
  if (level > kMaxLevel) return std::nullopt;
  if (v.is_array()) {
    Json out = Json::array();
    std::size_t examined = 0;
    for (const auto& element : v) {
      // This counts elements looked at, not kept: twelve nulls followed by a number yield nothing.
      if (examined++ == kMaxArrayElements) break;
      if (auto kept = sanitize_value(element, level + 1, budget)) out.push_back(std::move(*kept));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  Json out = sanitize_props(v, level + 1, budget);
  if (out.empty()) return std::nullopt;
  return out;
}

Json sanitize_props(const Json& object, int level, std::size_t& budget) {
  Json out = Json::object();
  std::size_t kept = 0;
  for (const auto& [key, value] : object.items()) {  // ascending key bytes
    if (kept == kMaxEntries) break;
    auto clean = sanitize_value(value, level, budget);
    if (!clean) continue;
    // Keys that share their first 64 characters land on one entry; the later value wins.
    out[cut_chars(key, kMaxChars)] = std::move(*clean);
    ++kept;
  }
  return out;
}

void track(Telemetry& t, std::string_view name, const Json& props) {
  if (!is_tracked_name(name)) return;
  std::string day = t.options.local_day();
  {
    auto locked = t.inner.lock();
    if (!locked) return;
    auto& s = **locked;
    if (!s.enabled || !s.onboarded) return;
    // The claim comes last, after the consent and source checks, so an event rejected by those
    // does not use up the day.
    if (name == "usage_snapshot" && (s.source == Source::desktop || !claim_snapshot_day(s.queue, day)))
      return;
    std::size_t budget = kPropertyBudget;
    QueuedEvent e{std::string(name), std::move(day),
                  props.is_object() ? sanitize_props(props, 1, budget) : Json::object()};
    s.queue.pending_size += event_size(e);
    s.queue.pending.push_back(std::move(e));
    enforce_queue_limits(s.queue);
    s.queue.dirty = true;
  }
  // One delayed write for a burst of events.
  if (!t.persist_pending.exchange(true)) {
    // The flag is cleared before the write, so an event arriving during it can schedule another.
    // The raw pointer must outlive the delay.
    Telemetry* self = &t;
    t.options.run_later(kPersistDelay, [self] {
      self->persist_pending.store(false);
      persist_if_dirty(*self);
    });
  }
}

}  // namespace telemetry
