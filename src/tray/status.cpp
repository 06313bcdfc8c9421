/*
 * Keeps the tray's last shown state in a small JSON file and reads it back after a restart. Each
 * store goes through one locked read, change and write, and a copy in memory takes over from the
 * file while writing fails. Loading is separate: it looks only at the file, takes no lock, and
 * refuses one that is too old.
 */
#include "tray/status.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "platform/folders.h"

namespace tray {
namespace {

constexpr const char* kStatusFile = "status.json";
constexpr unsigned kStatusMode = 0644;

std::mutex& status_mutex() {
  static std::mutex m;
  return m;
}

// The statuses their file refused, by path (empty: no data folder at all). Each stands in for its
// file for the rest of the run, so what it records (the crossings announced) is not lost meanwhile.
std::map<std::filesystem::path, TrayStatus>& unwritten() {
  static std::map<std::filesystem::path, TrayStatus> m;
  return m;
}

}  // namespace

std::string serialize_tray_status(const TrayStatus& status) {
  nlohmann::ordered_json doc;
  doc["badge"] = status.badge ? nlohmann::ordered_json(*status.badge) : nlohmann::ordered_json(nullptr);
  doc["tooltip"] = status.tooltip ? nlohmann::ordered_json(*status.tooltip) : nlohmann::ordered_json(nullptr);
  doc["quota_crossings_fired"] = nlohmann::ordered_json::array();
  for (const auto& key : status.quota_crossings_fired) doc["quota_crossings_fired"].push_back(key);
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw on such a
  // badge or tooltip.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One member of the wrong type refuses the whole text, so a caller never gets a half-read status.
// Unknown keys are ignored, and the next store drops them.
std::optional<TrayStatus> parse_tray_status(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  TrayStatus s;
  for (const char* key : {"badge", "tooltip"}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    (std::string_view(key) == "badge" ? s.badge : s.tooltip) = it->get<std::string>();
  }
  if (auto it = v.find("quota_crossings_fired"); it != v.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& k : *it) {
      if (!k.is_string()) return std::nullopt;
      s.quota_crossings_fired.insert(k.get<std::string>());
    }
  }
  return s;
}

std::optional<std::filesystem::path> tray_status_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kStatusFile;
}

namespace {

// The lock covers the whole sequence, `change` included. `change` must therefore not call a store
// itself: the mutex is not recursive.
runtime::Status store_at(const std::optional<std::filesystem::path>& path,
                         const std::function<void(TrayStatus&)>& change) {
  std::lock_guard g(status_mutex());
  // Without a data folder the key is the empty path, so later stores still find what earlier ones
  // kept.
  const std::filesystem::path key = path.value_or(std::filesystem::path());
  auto& memory = unwritten();
  TrayStatus status;
  // A kept status is newer than the file, which missed at least one change, so the file is not
  // read then.
  if (auto kept = memory.find(key); kept != memory.end()) {
    status = kept->second;
  } else if (path) {
    if (auto text = json::read_file(*path))
      if (auto parsed = parse_tray_status(*text)) status = std::move(*parsed);
  }
  change(status);
  // Starts as a failure so that having no path ends in the same branch as a refused write: the
  // status is kept in memory.
  runtime::Status written = runtime::fail(kNoLocalData);
  if (path) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // A folder that already exists sets no error here.
    written = ec ? runtime::fail("cannot create " + path->parent_path().string() + ": " + ec.message())
                 : json::write_file_atomic(*path, serialize_tray_status(status), kStatusMode);
  }
  // Once the file has taken the status, the copy must go, or it would hide the file from later
  // stores.
  if (written)
    memory.erase(key);
  else
    memory[key] = std::move(status);
  return written;
}

}  // namespace

runtime::Status update_tray_status_at(const std::filesystem::path& path,
                                      const std::function<void(TrayStatus&)>& change) {
  return store_at(path, change);
}

runtime::Status update_tray_status(const std::function<void(TrayStatus&)>& change) {
  return store_at(tray_status_path(), change);
}

runtime::Status store_tray_badge(const std::optional<std::string>& badge) {
  return update_tray_status([&](TrayStatus& s) { s.badge = badge; });
}

runtime::Status store_tray_tooltip(const std::string& tooltip) {
  return update_tray_status([&](TrayStatus& s) { s.tooltip = tooltip; });
}

std::optional<TrayStatus> load_recent_tray_status_at(const std::filesystem::path& path,
                                                     std::chrono::seconds max_age,
                                                     std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A time in the future, as after the clock was set back, says nothing about the real age.
  if (modified > now) return std::nullopt;
  // The limit itself still passes: with 600 s, a file exactly 600 s old is read and one of 601 s
  // is not.
  if (now - modified > max_age) return std::nullopt;
  auto text = json::read_file(path);
  if (!text) return std::nullopt;
  return parse_tray_status(*text);
}

std::optional<TrayStatus> load_recent_tray_status(std::chrono::seconds max_age) {
  auto path = tray_status_path();
  if (!path) return std::nullopt;
  return load_recent_tray_status_at(*path, max_age, std::chrono::system_clock::now());
}

}  // namespace tray
