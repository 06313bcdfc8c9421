#include "dock/prefs.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "dock/dock.h"
#include "json/json.h"
#include "settings/config.h"
#include "settings/document.h"
#include "settings/locks.h"

namespace dock {
namespace {

constexpr const char* kDockFile = "windows-dock.json";
constexpr double kDefaultScale = 0.6;
constexpr unsigned kDocumentMode = 0644;  // as the settings documents: the views' other process reads it
constexpr const char* kStartedFromInEffect = "the settings the Capacity Dock was running with";

// The last whole document this process read or wrote, and where: what the dock and its views were
// given. A damaged file no longer holds it, so a change the user asks for then starts from it.
struct Seen {
  std::filesystem::path path;
  Json document;
};
std::mutex g_seen_mutex;
std::optional<Seen> g_seen;

void remember(const std::filesystem::path& path, const Json& document) {
  std::lock_guard g(g_seen_mutex);
  g_seen = Seen{path, document};
}

// The document when the file holds a JSON object; none when it is missing, unreadable or damaged.
std::optional<Json> read_whole(const std::filesystem::path& path) {
  auto text = json::read_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse_lenient(*text);
  if (!v || !v->is_object()) return std::nullopt;
  remember(path, *v);
  return std::move(*v);
}

}  // namespace

std::filesystem::path dock_prefs_path() { return settings::config_dir() / kDockFile; }

Json read_dock_prefs(const std::filesystem::path& path) { return read_whole(path).value_or(Json::object()); }

Json last_whole_dock_prefs() {
  const auto path = dock_prefs_path();
  std::lock_guard g(g_seen_mutex);
  return g_seen && g_seen->path == path ? g_seen->document : Json::object();
}

runtime::Status write_dock_prefs(const std::filesystem::path& path, const Json& document) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return runtime::fail("could not create " + path.parent_path().string() + ": " + ec.message());
  }
  // The shared atomic writer makes its temporary file exclusively and never follows a link there.
  return json::write_file_atomic(path, json::pretty(document), kDocumentMode);
}

namespace {

// `keep_damaged`: a change the user asked for keeps a damaged file's bytes aside and starts from
// what the dock runs with, so that the dock looks the same after it and is there at the next start;
// any other write leaves the file byte for byte, for the user's own next change to keep and tell.
runtime::Result<Json> edit_document(const std::function<void(Json&)>& edit, bool keep_damaged,
                                    std::string* kept_aside) {
  const auto path = dock_prefs_path();
  auto lock = settings::acquire_prefs_lock(path);
  if (!lock) return std::move(lock).take_error();
  // Only a missing file starts from {}: one we cannot read is refused, and a damaged one (cut off,
  // not an object) is kept aside first, so a change never drops the preferences it did not touch.
  auto text = settings::read_for_change(path);
  if (!text) return std::move(text).take_error();
  if (!keep_damaged && settings::is_damaged(*text))
    return runtime::fail(path.string() +
                         " is damaged; it was left as it is until a change of the dock's settings keeps its "
                         "bytes aside");
  Json doc;
  if (settings::is_damaged(*text)) {
    auto kept = settings::keep_damaged_copy(path, **text, kDocumentMode, kStartedFromInEffect);
    if (!kept) return std::move(kept).take_error();
    if (kept_aside) *kept_aside = std::move(kept).value();
    doc = dock_prefs_in_effect();
  } else {
    auto parsed = settings::object_for_change(path, *text, kDocumentMode, nullptr);
    if (!parsed) return std::move(parsed).take_error();
    doc = std::move(parsed).value();
  }
  edit(doc);
  if (auto written = write_dock_prefs(path, doc); !written) return std::move(written).take_error();
  remember(path, doc);
  return doc;
}

}  // namespace

runtime::Result<Json> edit_dock_prefs(const std::function<void(Json&)>& edit, std::string* kept_aside) {
  return edit_document(edit, true, kept_aside);
}

namespace {

void merge_into(Json& doc, const Json& patch) {
  if (!patch.is_object()) return;
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      doc.erase(key);
    else
      doc[key] = value;
  }
}

}  // namespace

runtime::Result<Json> merge_dock_prefs(const Json& patch, std::string* kept_aside) {
  return edit_dock_prefs([&](Json& doc) { merge_into(doc, patch); }, kept_aside);
}

runtime::Result<Json> merge_unasked_dock_prefs(const Json& patch) {
  return edit_document([&](Json& doc) { merge_into(doc, patch); }, false, nullptr);
}

runtime::Status store_dock_enabled(bool enabled, std::string* kept_aside) {
  // Nothing to write where the file already says it (a Show after a Hide kept for this run only),
  // so a full disk or another writer's lock refuses nothing then.
  if (auto stored = read_whole(dock_prefs_path()); stored && enabled_in(*stored) == enabled) return {};
  auto r = edit_dock_prefs([&](Json& doc) { doc["enabled"] = enabled; }, kept_aside);
  if (!r) return std::move(r).take_error();
  return {};
}

runtime::Status store_placement(const Placement& placement, std::string* kept_aside) {
  auto r = edit_dock_prefs([&](Json& doc) { doc["placement"] = placement_to_json(placement); }, kept_aside);
  if (!r) return std::move(r).take_error();
  return {};
}

bool enabled_in(const Json& doc) {
  auto it = doc.find("enabled");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

double scale_in(const Json& doc) {
  auto it = doc.find("scale");
  if (it == doc.end() || !it->is_number()) return kDefaultScale;
  const double v = it->get<double>();
  return std::isfinite(v) ? clamp_scale(v) : kDefaultScale;
}

Placement placement_in(const Json& doc) {
  auto it = doc.find("placement");
  if (it == doc.end()) return default_placement();
  auto p = read_placement(*it);
  return p ? *p : default_placement();
}

bool is_dock_enabled() { return enabled_in(read_dock_prefs()); }
double dock_scale() { return scale_in(read_dock_prefs()); }
Placement load_placement() { return placement_in(read_dock_prefs()); }

const char* scale_bucket(double scale) {
  const double pct = scale * 100;
  if (pct < 80) return "60-79";
  if (pct < 100) return "80-99";
  return "100-120";
}

Json dock_telemetry_props(const Placement& placement, double scale) {
  const Edge edge = placement.docked ? *placement.docked : placement.attachment;
  return Json{{"edge", edge_name(edge)}, {"scaleBucket", scale_bucket(scale)}};
}

Json dock_telemetry_props() {
  const Json doc = read_dock_prefs();
  return dock_telemetry_props(placement_in(doc), scale_in(doc));
}

}  // namespace dock
