#pragma once
// windows-dock.json: the dock's preferences. Native code reads `enabled`, `scale` and `placement`
// and writes `enabled`, `placement` and `preferred`; every other key belongs to the views and is
// kept as it is. Readers take no lock; every write is a read-modify-write under PrefsLock.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "dock/geometry.h"
#include "runtime/result.h"

namespace dock {

// windows-dock.json beside the settings documents.
std::filesystem::path dock_prefs_path();

// The document as an object; {} when missing, unreadable or not an object. No lock.
Json read_dock_prefs(const std::filesystem::path& path = dock_prefs_path());

// Replaces the file whole and atomically (sorted keys, two-space indent).
runtime::Status write_dock_prefs(const std::filesystem::path& path, const Json& document);

// Read-modify-write under the lock: `edit` changes the document in memory; answers it as written.
// A damaged file is kept aside first and the change starts from dock_prefs_in_effect();
// `kept_aside`, when given, receives what to tell the user then. Every caller that the user acted
// through says it.
runtime::Result<Json> edit_dock_prefs(const std::function<void(Json&)>& edit,
                                      std::string* kept_aside = nullptr);

// Each patch member replaces the stored one whole; null removes it.
runtime::Result<Json> merge_dock_prefs(const Json& patch, std::string* kept_aside = nullptr);
// A merge the user did not ask for (the dock view's own bookkeeping): like store_placement, it
// refuses a damaged file and leaves it byte for byte.
runtime::Result<Json> merge_unasked_dock_prefs(const Json& patch);
// Writes nothing when the file already holds a whole document that says `enabled`.
runtime::Status store_dock_enabled(bool enabled, std::string* kept_aside = nullptr);
// The save after a drop or an edge item: the user's own change, as merge_dock_prefs.
runtime::Status store_placement(const Placement& placement, std::string* kept_aside = nullptr);

// The last document this process read or wrote whole at dock_prefs_path(); {} before any.
// dock_prefs_in_effect() (dock.h) puts what the shown dock runs with on top of it.
Json last_whole_dock_prefs();

// Lock-free typed reads.
bool is_dock_enabled();
double dock_scale();  // clamped to 0.6..1.2; 0.6 when missing or not a finite number
Placement load_placement();

// Typed reads of a document already in hand.
bool enabled_in(const Json& document);
double scale_in(const Json& document);
Placement placement_in(const Json& document);

// Properties sent with the dock's telemetry events: {"edge", "scaleBucket"}.
const char* scale_bucket(double scale);
Json dock_telemetry_props(const Placement& placement, double scale);
Json dock_telemetry_props();

}  // namespace dock
