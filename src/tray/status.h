#pragma once
// status.json: what the tray last showed (badge, tooltip) and the quota crossings already
// announced, so a restart can put the tray back before any data loads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace tray {

struct TrayStatus {
  std::optional<std::string> badge;
  std::optional<std::string> tooltip;
  std::set<std::string> quota_crossings_fired;  // ascending byte order, no duplicates
  bool operator==(const TrayStatus&) const = default;
};

inline constexpr const char* kNoLocalData = "no local app data directory";

// Compact, keys in the order badge, tooltip, quota_crossings_fired, no final newline.
std::string serialize_tray_status(const TrayStatus& status);
// Strict about types, duplicate keys and trailing text; missing keys are null or empty.
std::optional<TrayStatus> parse_tray_status(std::string_view text);

std::optional<std::filesystem::path> tray_status_path();

// Read, change one member, write back atomically. Stores within the process are serialised,
// so one store cannot undo another's change. A damaged file counts as the empty status. A status
// the file refuses (a data folder left to root) is kept in memory and stands in for the file in
// the later stores of this run, until the file takes one again.
runtime::Status update_tray_status_at(const std::filesystem::path& path,
                                      const std::function<void(TrayStatus&)>& change);
runtime::Status update_tray_status(const std::function<void(TrayStatus&)>& change);
runtime::Status store_tray_badge(const std::optional<std::string>& badge);
runtime::Status store_tray_tooltip(const std::string& tooltip);

// The status when the file was written at most `max_age` before `now` (not in the future).
std::optional<TrayStatus> load_recent_tray_status_at(const std::filesystem::path& path,
                                                     std::chrono::seconds max_age,
                                                     std::chrono::system_clock::time_point now);
std::optional<TrayStatus> load_recent_tray_status(std::chrono::seconds max_age);

}  // namespace tray
