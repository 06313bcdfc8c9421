// subscription-snapshots.json: per window and reset time, the highest utilization seen, so the
// plan panel can show where the previous period ended. Failures here never reach the caller.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "plan/plan.h"
#include "platform/folders.h"

namespace plan {
namespace {

constexpr const char* kCacheDirEnv = "TALLYFOX_CACHE_DIR";
constexpr std::chrono::seconds kRetention{2592000};  // 30 days past the reset

using Ordered = nlohmann::ordered_json;

// Accepts a row in two shapes: an array of five values in fixed order, or an object with named
// members, which is the only shape serialize_snapshots writes. A missing or wrongly typed required
// value gives none, and parse_snapshots then drops the whole list.
std::optional<Snapshot> snapshot_from(const json::Value& v) {
  Snapshot s;
  if (v.is_array()) {
    if (v.size() != 5 || !v[0].is_string() || !v[1].is_number() || !v[2].is_string() || !v[3].is_string())
      return std::nullopt;
    if (!v[4].is_null() && !v[4].is_number()) return std::nullopt;
    s = {v[0].get<std::string>(), v[1].get<double>(), v[2].get<std::string>(), v[3].get<std::string>(),
         v[4].is_null() ? std::nullopt : std::optional<double>(v[4].get<double>())};
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto percent = v.find("percent");
  if (!text("windowKey", s.window_key) || !text("resetsAt", s.resets_at) ||
      !text("capturedAt", s.captured_at) || percent == v.end() || !percent->is_number())
    return std::nullopt;
  s.percent = percent->get<double>();
  // A missing member and an explicit null both mean no token count; any other value that is not a
  // number rejects the row.
  if (auto e = v.find("effectiveTokens"); e != v.end() && !e->is_null()) {
    if (!e->is_number()) return std::nullopt;
    s.effective_tokens = e->get<double>();
  }
  return s;
}

// lstat examines the link itself, where stat would follow it. A path that does not exist is no
// link, so the first write can go ahead.
bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void write_snapshots(const std::vector<Snapshot>& list) {
  auto path = snapshots_path();
  if (!path) return;
  // A linked target is read through the link but never written.
  if (is_link(*path)) return;
  // The error code keeps create_directories from throwing. Its value is not looked at, and the
  // result of the write is dropped too, so a failure costs only the history.
  std::error_code ec;
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
  (void)json::write_file_atomic(*path, serialize_snapshots(list), 0644);
}

SystemTime from_seconds(std::int64_t s) { return SystemTime(std::chrono::seconds(s)); }

}  // namespace

std::optional<std::filesystem::path> snapshots_path() {
  // A folder from the environment is used as it stands, without the ".cache/tallyfox" part that
  // the home folder gets.
  if (const char* dir = std::getenv(kCacheDirEnv)) return std::filesystem::path(dir) / kSnapshotsFile;
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache" / "tallyfox" / kSnapshotsFile;
}

std::string serialize_snapshots(const std::vector<Snapshot>& list) {
  Ordered doc = Ordered::array();
  for (const auto& s : list) {
    Ordered o;
    o["windowKey"] = s.window_key;
    o["percent"] = s.percent;
    o["resetsAt"] = s.resets_at;
    o["capturedAt"] = s.captured_at;
    o["effectiveTokens"] = s.effective_tokens ? Ordered(*s.effective_tokens) : Ordered(nullptr);
    doc.push_back(std::move(o));
  }
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw out of a path that is meant to stay silent.
  return doc.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::optional<std::vector<Snapshot>> parse_snapshots(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Snapshot> list;
  for (const auto& v : *parsed) {
    auto s = snapshot_from(v);
    if (!s) return std::nullopt;
    list.push_back(std::move(*s));
  }
  return list;
}

// No path, an unreadable file and a faulty one all look like an empty history. After a faulty
// read, record_snapshot therefore writes a new file that holds just its own row.
std::vector<Snapshot> load_snapshots() {
  auto path = snapshots_path();
  if (!path) return {};
  auto text = json::read_file(*path);
  if (!text) return {};
  return parse_snapshots(*text).value_or(std::vector<Snapshot>{});
}

// Keeps one row per window key and exact reset text, holding the highest percentage. Readings of
// 40, 55 and 50 leave 55, with the capture time of the 55. The file is rewritten on every call,
// even when no row changed.
void record_snapshot(const std::string& key, double percent, const std::string& resets_at, SystemTime now) {
  auto list = load_snapshots();
  auto match = std::find_if(list.begin(), list.end(), [&](const Snapshot& s) {
    return s.window_key == key && s.resets_at == resets_at;
  });
  if (match == list.end()) {
    list.push_back({key, percent, resets_at, format_utc_timestamp(now), std::nullopt});
  } else if (percent > match->percent) {
    match->percent = percent;
    match->captured_at = format_utc_timestamp(now);
  }
  const SystemTime epoch{};
  // Early clocks would put the cutoff before 1970, so it stops at the epoch.
  const SystemTime cutoff = now - kRetention < epoch ? epoch : now - kRetention;
  // The age is counted from the reset, not from the capture. A row whose reset time cannot be
  // parsed has no age and is kept.
  std::erase_if(list, [&](const Snapshot& s) {
    auto reset = parse_timestamp(s.resets_at);
    return reset && from_seconds(*reset) < cutoff;
  });
  write_snapshots(list);
}

// Finds the latest reset strictly before the current one and returns its percentage. With rows at
// resets 1000 and 2000 and a current reset of 3000, the row at 2000 answers. Instants are compared
// rather than text, so the current period spelled differently is not taken for an earlier one.
std::optional<double> previous_final(const std::string& key, const std::string& resets_at) {
  auto current = parse_timestamp(resets_at);
  if (!current) return std::nullopt;
  std::optional<std::int64_t> latest;
  std::optional<double> best;
  for (const auto& s : load_snapshots()) {
    if (s.window_key != key) continue;
    auto at = parse_timestamp(s.resets_at);
    if (!at || *at >= *current) continue;
    if (!latest || *at > *latest) {
      latest = at;
      best = s.percent;
    } else if (*at == *latest && s.percent > *best) {
      best = s.percent;
    }
  }
  return best;
}

}  // namespace plan
