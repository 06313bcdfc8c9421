#pragma once
// What check_updates answers: versions, the install route and the release page address, plus the
// rules that derive the flags from the versions.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace update {

enum class InstallRoute { store, manual, oneClick };
std::string_view route_name(InstallRoute route);

// Release names differ per platform: the tag prefix, the package's name pattern and the feed file.
struct Names {
  std::string tag_prefix;      // e.g. "linux-v"
  std::string package_prefix;  // package name = prefix + version + suffix
  std::string package_suffix;
  std::string feed_file;
};
const Names& windows_names();
const Names& linux_names();  // the arch of this build

inline constexpr std::uint64_t kFreshSeconds = 172800;
inline constexpr std::string_view kCliUpdateCommand = "npm update -g tallyfox";
inline constexpr std::string_view kAppUpdateCommand = "tallyfox menubar --force";

struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_cli_version;
  std::optional<std::string> installed_cli_version;
  bool update_available = false;
  bool cli_update_available = false;
  bool cli_too_old = false;
  std::string cli_update_command{kCliUpdateCommand};
  std::string app_update_command{kAppUpdateCommand};
  InstallRoute install_route = InstallRoute::manual;
  std::string release_url;
  std::optional<std::uint64_t> checked_at;
  std::optional<std::string> failure_stage;
  std::optional<std::string> error;
  bool store_managed = false;
  bool ready_to_install = false;
};

UpdateStatus new_store_status(std::string current_version, std::string releases_page);
UpdateStatus new_direct_status(std::string current_version, std::string releases_page);

// Derives updateAvailable, cliUpdateAvailable, cliTooOld and releaseUrl (the release tag page
// when an update is available, the version percent-encoded).
void finish_update_status(UpdateStatus& status, std::string_view releases_page, std::string_view tag_prefix);

// The reply. Its members reach the page sorted, like every reply's; the page reads them by name.
nlohmann::json to_json(const UpdateStatus& status);

// Whether `a` is a newer version than `b`; false when either does not parse.
bool is_newer(std::string_view a, std::string_view b);

// A cached answer counts as fresh: not forced, a known time, and younger than 48 hours (a time in
// the future counts as age 0; an unknown clock, `now` empty, keeps any known time fresh).
bool is_fresh(bool force, std::uint64_t checked_at, std::optional<std::uint64_t> now);

// Seconds since the epoch, none when the clock is before it.
std::optional<std::uint64_t> unix_now();

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);

}  // namespace update
