#include "dock/prefs.h"

#include <cmath>

#include "json/json.h"
#include "settings/config.h"
#include "settings/document.h"
#include "settings/locks.h"

namespace dock {
namespace {

constexpr const char* kDockFile = "windows-dock.json";
constexpr double kDefaultScale = 0.6;
constexpr unsigned kDocumentMode = 0644;  // as the settings documents: the views' other process reads it

}  // namespace

std::filesystem::path dock_prefs_path() { return settings::config_dir() / kDockFile; }

Json read_dock_prefs(const std::filesystem::path& path) {
  auto text = json::read_file(path);
  if (!text) return Json::object();
  auto v = json::parse_lenient(*text);
  return v && v->is_object() ? std::move(*v) : Json::object();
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

// `keep_damaged`: a change the user asked for keeps a damaged file's bytes aside and starts over;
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
  auto parsed = settings::object_for_change(path, *text, kDocumentMode, kept_aside);
  if (!parsed) return std::move(parsed).take_error();
  Json doc = std::move(parsed).value();
  edit(doc);
  if (auto written = write_dock_prefs(path, doc); !written) return std::move(written).take_error();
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
  auto r = edit_dock_prefs([&](Json& doc) { doc["enabled"] = enabled; }, kept_aside);
  if (!r) return std::move(r).take_error();
  return {};
}

runtime::Status store_placement(const Placement& placement) {
  auto r = edit_document([&](Json& doc) { doc["placement"] = placement_to_json(placement); }, false, nullptr);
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
