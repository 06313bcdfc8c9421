#pragma once
// Where the AI coding tools keep their data on this machine, and a cheap test of whether any of
// it changed since the last usage payload.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace usage {

struct WatchedPath {
  std::string path;
  bool subdirs = false;  // the immediate sub-folders count too
  bool operator==(const WatchedPath&) const = default;
};

// Base folders, read afresh at every call.
std::string home_base();     // the profile folder, "." when unknown
std::string config_base();   // XDG_CONFIG_HOME, else home/.config
std::string local_base();    // per-user application data: XDG_DATA_HOME, else home/.local/share
std::string roaming_base();  // per-user settings: XDG_CONFIG_HOME, else home/.config
std::string data_base();     // XDG_DATA_HOME, else home/.local/share

// The table, in order; 62 rows with no override variable set and no Claude folders configured.
std::vector<WatchedPath> usage_data_paths();

using DataFingerprint = std::map<std::string, std::uint64_t>;  // path -> mtime in ms since 1970

DataFingerprint fingerprint_paths(const std::vector<WatchedPath>& rows);

// The remembered fingerprint with inotify marks on its rows: a write inside a watched folder
// (a session log growing) counts as a change even when no folder time moved.
class FingerprintSlot {
 public:
  using Clock = std::chrono::steady_clock;
  FingerprintSlot();
  ~FingerprintSlot();
  FingerprintSlot(const FingerprintSlot&) = delete;
  FingerprintSlot& operator=(const FingerprintSlot&) = delete;

  void remember(const std::vector<WatchedPath>& rows, Clock::time_point now);
  bool unchanged(const std::vector<WatchedPath>& rows, Clock::time_point now);

 private:
  struct State;
  State* state_;
};

inline constexpr std::chrono::seconds kFingerprintMaxAge{1800};

// Over the process-wide slot and the live table.
void remember_data_fingerprint();
bool usage_data_unchanged();

}  // namespace usage
