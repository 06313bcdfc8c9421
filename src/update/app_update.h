#pragma once
// The app's own update: the signed feed, the package download and check, the slot that holds a
// verified package, the tarball install that swaps the install folder, and the record that lets
// the next start report the outcome.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "update/extract.h"

namespace update {

inline constexpr std::size_t kFeedCap = 64 * 1024;
inline constexpr std::size_t kPackageCap = 256 * 1024 * 1024;
inline constexpr std::string_view kNoNewerRelease = "The update feed has no newer release yet.";
inline constexpr std::string_view kNothingHeld = "No downloaded update to install.";
inline constexpr std::string_view kNotInstalled = "The update was not installed: ";

// The feed entry for this platform.
struct FeedRelease {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// "linux-x86_64" (the arch of this build).
std::string_view feed_platform();
runtime::Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform);

struct PendingDownload {
  std::string from;  // the running version when it was found
  std::string to;
  std::string bytes;
};

// The process-wide slot (empty at start); `held` looks, `take` empties it.
bool download_held();
std::optional<PendingDownload> take_download();
void hold_download(PendingDownload download);

// update_result {from, to, outcome}: records nothing until telemetry is wired.
using TrackUpdateResult =
    std::function<void(const std::string& from, const std::string& to, const std::string& outcome)>;

struct DownloadSetup {
  std::string feed_url;
  std::string pubkey;  // the configured updater key
  std::string running;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds stall_limit{30000};
  std::chrono::milliseconds timeout{std::chrono::minutes{30}};
  std::size_t package_cap = kPackageCap;
  TrackUpdateResult track;
};

// download_update's body: null on success, else the error text (scrubbed).
runtime::Status download_app_update(const DownloadSetup& setup);

// Unpacks `bytes` into a private sibling of `install_dir`, swaps the two folders in one step (the
// path stays) and removes the old tree. The package must carry `executable_name` and its install
// list (route.h); `install_dir` must hold nothing but what its own list names, checked before
// the unpacking and again just before the swap, or nothing is touched. `unpacked`, when set, runs
// once the package is unpacked and checked, before that last check: the moment a user's save into
// the folder would race the swap (tests put a file there).
runtime::Status install_tree(const std::filesystem::path& install_dir, std::string_view bytes,
                             std::string_view executable_name, const ExtractLimits& limits = {},
                             const std::function<void()>& unpacked = {});

struct PendingUpdate {
  std::string from, to;
};

struct InstallSetup {
  std::filesystem::path executable;  // the running one; its folder is the install
  std::function<void(const std::optional<PendingUpdate>&)> record;
  TrackUpdateResult track;
  // Asks for the exit rule to run and the process to become the new executable.
  std::function<runtime::Status(const std::filesystem::path&)> restart;
  ExtractLimits limits;
  std::function<void()> unpacked;  // install_tree's `unpacked`
};

// install_update's body: the error text (scrubbed) when the install could not go ahead.
runtime::Status install_downloaded_update(const InstallSetup& setup);

// At start: settles a "pendingUpdate" recorded before the last restart.
void reconcile_pending_update(const std::string& running, const nlohmann::json& settings,
                              const std::function<void(const std::optional<PendingUpdate>&)>& record,
                              const TrackUpdateResult& track);

}  // namespace update
